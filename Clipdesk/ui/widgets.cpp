// Small widgets of the client's window.
#include "widgets.h"

#include <algorithm>

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "BlockingWork.h"
#include "thumbnail_pictures.h"

namespace clipdesk {

DropPanel::DropPanel(QWidget* parent) : QFrame(parent) {
    setAcceptDrops(true);
    setObjectName("UploadPanel");
}

// Only URL payloads are accepted on entry; without this acceptance no drop event arrives.
void DropPanel::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

// Keeps local paths only. onFilesDropped takes precedence and gets them all; otherwise
// onFileDropped gets the first. With neither set, or no local path, the drop is not accepted.
void DropPanel::dropEvent(QDropEvent* event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.isEmpty()) return;
    QStringList paths;
    for (const QUrl& url : urls) {
        const QString path = url.toLocalFile();  // empty for web links
        if (!path.isEmpty()) paths << path;
    }
    if (paths.isEmpty()) return;
    if (onFilesDropped) {
        onFilesDropped(paths);
        event->acceptProposedAction();
    } else if (onFileDropped) {
        onFileDropped(paths.first());
        event->acceptProposedAction();
    }
}

DropLineEdit::DropLineEdit(const QString& text, QWidget* parent) : QLineEdit(text, parent) {
    setAcceptDrops(true);
}

// URL drags are taken here; other drags keep the line edit's own handling.
void DropLineEdit::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        return;
    }
    QLineEdit::dragEnterEvent(event);
}

// A drop without URLs falls back to an ordinary text drop. Otherwise only the first URL is used:
// the field shows native separators, and the callback gets the path unchanged.
void DropLineEdit::dropEvent(QDropEvent* event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.isEmpty()) {
        QLineEdit::dropEvent(event);
        return;
    }
    const QString path = urls.first().toLocalFile();
    setText(QDir::toNativeSeparators(path));
    if (onFileDropped) onFileDropped(path);
    event->acceptProposedAction();
}

ClickableFrame::ClickableFrame(QWidget* parent) : QFrame(parent) {
    setCursor(Qt::PointingHandCursor);
}

// Fires on press, not release, and still passes the event on to the frame.
void ClickableFrame::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && onClicked) onClicked();
    QFrame::mousePressEvent(event);
}

void ClickableFrame::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && onDoubleClicked) onDoubleClicked();
    QFrame::mouseDoubleClickEvent(event);
}

TitleBar::TitleBar(QWidget* window, QWidget* parent) : QFrame(parent), targetWindow(window) {}

// The pointer's offset from the window's top-left is kept while dragging. Pressing at (500, 20) on
// a window at (400, 0) gives (100, 20); moving to (600, 50) places the window at (500, 30).
void TitleBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && targetWindow) {
        dragOffset = event->globalPosition().toPoint() - targetWindow->frameGeometry().topLeft();
        dragging = true;
    }
    QFrame::mousePressEvent(event);
}

void TitleBar::mouseMoveEvent(QMouseEvent* event) {
    // A maximised window is not moved.
    if (dragging && targetWindow && (event->buttons() & Qt::LeftButton) && !targetWindow->isMaximized())
        targetWindow->move(event->globalPosition().toPoint() - dragOffset);
    QFrame::mouseMoveEvent(event);
}

// Any button release ends the drag.
void TitleBar::mouseReleaseEvent(QMouseEvent* event) {
    dragging = false;
    QFrame::mouseReleaseEvent(event);
}

// A double click toggles between maximised and normal.
void TitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && targetWindow) {
        if (targetWindow->isMaximized())
            targetWindow->showNormal();
        else
            targetWindow->showMaximized();
    }
    QFrame::mouseDoubleClickEvent(event);
}

UploadGraphic::UploadGraphic(QWidget* parent) : QWidget(parent) {
    // The fixed size matches the coordinates paintEvent draws in.
    setFixedSize(150, 130);
}

// Draws, in fixed coordinates: a gradient back card, a translucent front card with a play
// triangle, and a round badge with a plus.
void UploadGraphic::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const QRectF back(26, 38, 108, 72);
    QLinearGradient backFill(back.topLeft(), back.bottomRight());
    backFill.setColorAt(0, QColor(42, 214, 233));
    backFill.setColorAt(1, QColor(25, 125, 255));
    painter.setPen(Qt::NoPen);
    painter.setBrush(backFill);
    painter.drawRoundedRect(back, 10, 10);

    const QRectF front(40, 8, 104, 96);
    QLinearGradient frontFill(QPointF(40, 8), QPointF(40, 104));
    frontFill.setColorAt(0, QColor(255, 255, 255, 150));
    frontFill.setColorAt(1, QColor(255, 255, 255, 40));
    painter.setPen(QPen(QColor(255, 255, 255, 120), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.setBrush(frontFill);
    painter.drawRoundedRect(front, 10, 10);

    const QPointF play[] = {{80, 45}, {80, 75}, {106, 60}};
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawPolygon(play, 3, Qt::OddEvenFill);

    const QPen badgePen(QColor(66, 137, 255), 5, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin);
    painter.setPen(badgePen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(104, 78, 44, 44));
    painter.drawLine(QPointF(126, 91), QPointF(126, 109));
    painter.drawLine(QPointF(117, 100), QPointF(135, 100));
}

namespace {

// The default thumbnail size, and the size for which the placeholder picture is drawn.
const QSize kDrawnSize(124, 100);

}  // namespace

// A path thumbnail decodes its file on each paint; a picture thumbnail paints a ready image.
ThumbWidget::ThumbWidget(const QString& path, QWidget* parent) : QFrame(parent), imagePath(path) {
    setObjectName("Thumb");
    setFixedSize(kDrawnSize);
}

ThumbWidget::ThumbWidget(const QImage& picture, QWidget* parent) : QFrame(parent), picture(picture) {
    setObjectName("Thumb");
    setFixedSize(kDrawnSize);
}

// Tries the ready picture, then the image file, and paints the placeholder when both are missing
// or unreadable.
void ThumbWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!picture.isNull()) {
        // Made for this size; a widget of another size gets it cut again.
        paintPicture(painter, picture.size() == size() ? picture : coverPicture(picture, size()));
        return;
    }
    if (!imagePath.isEmpty()) {
        BlockingWork::note(BlockingWork::Kind::DecodeImage);
        const QImage image(imagePath);
        if (!image.isNull()) {
            paintPicture(painter, coverPicture(image, size()));
            return;
        }
    }
    paintPlaceholder(painter);
}

void ThumbWidget::paintPicture(QPainter& painter, const QImage& cut) {
    // The frame is one pixel smaller so the 1-pixel border falls inside the widget. The picture is
    // clipped to the same 6-pixel rounded corners.
    const QRectF frame = QRectF(rect().adjusted(0, 0, -1, -1));
    QPainterPath clip;
    clip.addRoundedRect(frame, 6, 6);
    painter.setClipPath(clip);
    painter.drawImage(rect(), cut);
    painter.setClipping(false);
    painter.setPen(QPen(QColor(255, 255, 255, 70), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(frame, 6, 6);
}

void ThumbWidget::paintPlaceholder(QPainter& painter) {
    const QRectF frame = QRectF(rect().adjusted(0, 0, -1, -1));
    painter.setPen(Qt::NoPen);
    QLinearGradient fill(frame.topLeft(), frame.bottomRight());
    fill.setColorAt(0, QColor(130, 224, 255));
    fill.setColorAt(1, QColor(29, 132, 190));
    painter.setBrush(fill);
    painter.drawRoundedRect(frame, 6, 6);
    // The picture is drawn for the full 124 x 100 size; smaller thumbnails get
    // it scaled down and centred, so it stays inside them.
    const qreal scale = std::min(width() / qreal(kDrawnSize.width()), height() / qreal(kDrawnSize.height()));
    painter.translate((width() - kDrawnSize.width() * scale) / 2, (height() - kDrawnSize.height() * scale) / 2);
    painter.scale(scale, scale);
    painter.setBrush(QColor(246, 210, 67));
    painter.drawEllipse(QRectF(35, 38, 48, 40));
    painter.setBrush(QColor(190, 24, 34));
    painter.drawEllipse(QRectF(65, 25, 25, 22));
    painter.setBrush(QColor(0, 0, 0, 110));
    painter.drawEllipse(QRectF(47, 32, 42, 42));
    const QPointF play[] = {{61, 43}, {61, 63}, {78, 53}};
    painter.setBrush(Qt::white);
    painter.drawPolygon(play, 3);
}

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent)
    : QLabel(text, parent), mode(mode) {}

QSize ElidedLabel::minimumSizeHint() const {
    // Room for an ellipsis and a little of the text; the full width is only the size hint.
    const QMargins margins = contentsMargins();
    return QSize(fontMetrics().horizontalAdvance(QString(3, QChar(0x2026))) + margins.left() + margins.right(),
                 QLabel::minimumSizeHint().height());
}

// Elided anew on each call, to the current contents width, with the label's mode.
QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), mode, contentsRect().width());
}

// Bypasses QLabel's own text painting to draw the elided text. It uses the label's alignment,
// mirrored for right-to-left layouts.
void ElidedLabel::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);  // the frame of the style, if any
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), QStyle::visualAlignment(layoutDirection(), alignment()),
                          palette(), isEnabled(), shownText(), foregroundRole());
}

// Returns the scroll area and its column. The column already ends in a stretch, so items appended
// with addWidget land after it.
ScrollList makeScrollList(const QString& areaStyle, const QString& contentName, const QString& contentBackground,
                          const QMargins& margins, int spacing) {
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setStyleSheet(areaStyle);
    auto* content = new QWidget;
    content->setObjectName(contentName);
    // The selector names the content widget, so its background is not inherited by children.
    content->setStyleSheet(QString("QWidget#%1{background:%2;}").arg(contentName, contentBackground));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(margins);
    column->setSpacing(spacing);
    column->addStretch(1);
    area->setWidget(content);
    return {area, column};
}

// Builds a row of thumbnail, elided name with the full name as tooltip, and detail label. The
// returned layout lets callers add buttons on the right.
ListRow makeListRow(const QString& rowName, const QMargins& margins, int spacing, const QImage& thumbPicture,
                    const QSize& thumbSize, const QString& nameObjectName, const QString& name, QLabel* detail) {
    auto* frame = new QFrame;
    frame->setObjectName(rowName);
    auto* layout = new QHBoxLayout(frame);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    // The thumbnail is fixed at thumbSize, overriding its default; a picture of another size is
    // cut again when painted.
    auto* thumb = new ThumbWidget(thumbPicture);
    thumb->setFixedSize(thumbSize);
    layout->addWidget(thumb);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    auto* nameLabel = new ElidedLabel(name, Qt::ElideMiddle);
    nameLabel->setObjectName(nameObjectName);
    nameLabel->setToolTip(name);
    texts->addWidget(nameLabel);
    // No wrapping, so a long detail text stays on one line.
    detail->setWordWrap(false);
    texts->addWidget(detail);
    layout->addLayout(texts, 1);
    return {frame, layout};
}

}  // namespace clipdesk
