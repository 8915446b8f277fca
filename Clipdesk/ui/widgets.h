// Small widgets of the client's window: drop targets, a clickable frame, the
// title bar that moves the frameless window and two painted pictures. They
// report through std::function members instead of signals.
#pragma once

#include <QFrame>
#include <QLineEdit>
#include <QMargins>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>

class QHBoxLayout;
class QLabel;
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

// A video's thumbnail; the image is loaded at every paint, so an image written
// later shows at the next repaint. Without an image a placeholder is painted.
class ThumbWidget : public QFrame {
public:
    explicit ThumbWidget(const QString& imagePath, QWidget* parent = nullptr);

    const QString& image() const { return imagePath; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString imagePath;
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
// line (the caller's label). A button may follow in the row's layout.
struct ListRow {
    QFrame* frame;
    QHBoxLayout* layout;
};
ListRow makeListRow(const QString& rowName, const QMargins& margins, int spacing, const QString& imagePath,
                    const QSize& thumbSize, const QString& nameObjectName, const QString& name, QLabel* detail);

}  // namespace clipdesk
