// Thumbnails made ready on the worker that fetched their image: decoded once
// and cut to every size at which the window shows a thumbnail, so that the GUI
// thread only copies finished pixels when it paints them.
#pragma once

#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

namespace clipdesk {

// The sizes of the window's thumbnails.
inline constexpr QSize kCardThumbSize{104, 76};     // a file card
inline constexpr QSize kRowThumbSize{94, 68};       // a result row
inline constexpr QSize kPreviewThumbSize{114, 92};  // an item of the preview dialog

// The image scaled to cover size with its proportions kept, and its middle
// cut out at exactly that size: a wide picture loses its sides, never its shape.
QImage coverPicture(const QImage& image, const QSize& size);

class ThumbnailPictures {
public:
    // Reads the image file and cuts it to every thumbnail size; empty when the
    // file cannot be read as an image. Long work: on a worker thread.
    static ThumbnailPictures fromImageFile(const QString& imagePath);

    bool isEmpty() const { return pictures.isEmpty(); }
    // The picture of that size; a null image when there is none.
    QImage at(const QSize& size) const;

private:
    QList<QImage> pictures;
};

}  // namespace clipdesk
