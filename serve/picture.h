// picture.h -- pictures of spectra drawn apart from the server's threads.
#ifndef VORNSERVE_PICTURE_H
#define VORNSERVE_PICTURE_H

#include "view/render.h"

#include <cstddef>
#include <functional>
#include <string>

namespace vornserve {

constexpr int kMaxPicture = 4096 < vornview::kMaxSide ? 4096 : vornview::kMaxSide;
constexpr int kMaxDrawing = 2;      // pictures drawn at once; more are a 503 to ask again
constexpr int kDrawingSeconds = 20; // a drawing that takes longer is stopped: a 500

struct PictureJob {
    std::string path;
    vornview::RenderOptions options;
};

struct Picture {
    unsigned status = 500; // 200, or the failure's HTTP status
    uint32_t code = 0;     // the store's status of a failure
    std::string reason;
    int fd = -1; // status 200: the PNG at offset .. offset + size; the caller closes it
    std::size_t offset = 0, size = 0;
};

// Starts drawing; `done` is called once, on another thread, with the result.  False (and
// nothing called) when kMaxDrawing pictures are being drawn already.
bool startPicture(const PictureJob& job, std::function<void(Picture&&)> done);

// Returns once no picture is being drawn (each ends within kDrawingSeconds).
void waitForPictures();

} // namespace vornserve

#endif
