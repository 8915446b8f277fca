// Small widgets of the client's window: drop targets, a clickable frame, the
// title bar that moves the frameless window and two painted pictures. They
// report through std::function members instead of signals.
#pragma once

#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMargins>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>

class QHBoxLayout;
class QPainter;
class QScrollArea;
class QVBoxLayout;

namespace clipdesk {

// The import page's drop target: passes the dropped local files on.
class DropPanel : public QFrame {
public:
    explicit DropPanel(QWidget* parent = nullptr);

    std::function<void(const QString&)> onFileDropped;
    std::function<void(const QStringList&)> onFilesDropped;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

// A line edit that takes one dropped file; dragged text still works.
class DropLineEdit : public QLineEdit {
public:
    DropLineEdit(const QString& text, QWidget* parent);

    std::function<void(const QString&)> onFileDropped;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

class ClickableFrame : public QFrame {
public:
    explicit ClickableFrame(QWidget* parent = nullptr);

    std::function<void()> onClicked;
    std::function<void()> onDoubleClicked;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// Moves its target window by a left-button drag and maximises it on a double-click.
class TitleBar : public QFrame {
public:
    explicit TitleBar(QWidget* window, QWidget* parent = nullptr);

    bool isDragging() const { return dragging; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QWidget* targetWindow = nullptr;
    QPoint dragOffset;
    bool dragging = false;
};

// The painted picture of the import page: two cards, a play sign and an add badge.
class UploadGraphic : public QWidget {
public:
    explicit UploadGraphic(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A video's thumbnail. Given an image file, the image is loaded at every
// paint, so an image written later shows at the next repaint. Given a
// picture, made ready by a worker at the widget's size, painting only copies
// it: the window's thumbnails are given pictures, so that its GUI thread
// decodes and scales nothing. Without either a placeholder is painted.
class ThumbWidget : public QFrame {
public:
    explicit ThumbWidget(const QString& imagePath, QWidget* parent = nullptr);
    explicit ThumbWidget(const QImage& picture, QWidget* parent = nullptr);

    const QString& image() const { return imagePath; }
    const QImage& shownPicture() const { return picture; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintPicture(QPainter& painter, const QImage& cut);
    void paintPlaceholder(QPainter& painter);

    QString imagePath;
    QImage picture;
};

// A one-line label that takes the room it gets and no more: a text that does
// not fit is cut with an ellipsis (in the middle for file names, so that the
// start and the suffix stay readable), so that it never pushes the widgets
// beside it out of view. text() is the whole text.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    // The text as it is drawn now.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::TextElideMode mode;
};

// A scroll area whose content is a column ending in a stretch. The content's
// background is set by a style sheet scoped to it by its object name, so that
// the rows and buttons inside keep the window's styles.
struct ScrollList {
    QScrollArea* area;
    QVBoxLayout* column;
};
ScrollList makeScrollList(const QString& areaStyle, const QString& contentName, const QString& contentBackground,
                          const QMargins& margins, int spacing);

// One row of a list page: a thumbnail beside a column of the name and a detail
// line (the caller's label). A button may follow in the row's layout; a long
// name is cut in the middle and never pushes it out of view, and the whole
// name is the name line's tool tip.
struct ListRow {
    QFrame* frame;
    QHBoxLayout* layout;
};
ListRow makeListRow(const QString& rowName, const QMargins& margins, int spacing, const QImage& thumbPicture,
                    const QSize& thumbSize, const QString& nameObjectName, const QString& name, QLabel* detail);

}  // namespace clipdesk
