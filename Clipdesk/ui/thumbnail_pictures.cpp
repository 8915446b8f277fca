// Decoding and cutting thumbnails off the GUI thread.
#include "thumbnail_pictures.h"

#include <QImageReader>

#include "BlockingWork.h"

namespace clipdesk {

// Scales to cover, then crops the middle. 200 x 100 into 104 x 76 scales by 0.76 to 152 x 76 and
// cuts from x = 24, y = 0.
QImage coverPicture(const QImage& image, const QSize& size) {
    BlockingWork::note(BlockingWork::Kind::ScaleImage);
    const QImage scaled = image.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return scaled.copy((scaled.width() - size.width()) / 2, (scaled.height() - size.height()) / 2, size.width(),
                       size.height());
}

// One decode and three cuts, in the order card, row, preview. An unreadable file leaves the list
// empty.
ThumbnailPictures ThumbnailPictures::fromImageFile(const QString& imagePath) {
    BlockingWork::note(BlockingWork::Kind::DecodeImage);
    ThumbnailPictures made;
    const QImage image = QImageReader(imagePath).read();
    if (image.isNull()) return made;
    for (const QSize& size : {kCardThumbSize, kRowThumbSize, kPreviewThumbSize})
        made.pictures << coverPicture(image, size).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return made;
}

// Needs an exact size match; the first picture of that size wins.
QImage ThumbnailPictures::at(const QSize& size) const {
    for (const QImage& picture : pictures)
        if (picture.size() == size) return picture;
    return {};
}

}  // namespace clipdesk
