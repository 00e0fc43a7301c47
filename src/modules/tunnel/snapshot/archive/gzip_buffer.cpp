/*
 * Feeds data through zlib's deflate and collects the gzip output in a string; write and finish
 * only set the input, and pump runs the compressor.
 */
#include "modules/tunnel/snapshot/archive/gzip_buffer.hpp"

#include <zlib.h>

#include "base/error.hpp"

namespace wendrift::tunnel::snapshot {

// zlib keeps pointers to both members, so they live on the heap at a fixed address until
// deflateEnd.
struct GzipBuffer::Stream {
  z_stream zs{};
  gz_header header{};
};

GzipBuffer::GzipBuffer() : z_(std::make_unique<Stream>()) {
  // 15 + 16: a gzip wrapper around a full-window DEFLATE stream.
  if (deflateInit2(&z_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Error("gzip: cannot start the compressor");
  z_->header.time = 0;
  z_->header.os = 255;
  if (deflateSetHeader(&z_->zs, &z_->header) != Z_OK) {
    // The destructor does not run when a constructor throws.
    deflateEnd(&z_->zs);
    throw Error("gzip: cannot set the header");
  }
}

GzipBuffer::~GzipBuffer() { deflateEnd(&z_->zs); }

void GzipBuffer::pump(int flush) {
  char chunk[65536];
  for (;;) {
    z_->zs.next_out = reinterpret_cast<Bytef*>(chunk);
    z_->zs.avail_out = sizeof chunk;
    int rc = deflate(&z_->zs, flush);
    if (rc == Z_STREAM_ERROR) throw Error("gzip: compressor failed");
    out_.append(chunk, sizeof chunk - z_->zs.avail_out);
    // Without finishing, spare room in the chunk means the input is used up; when finishing, only
    // Z_STREAM_END proves the trailer is out.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z_->zs.avail_out != 0) return;
  }
}

void GzipBuffer::write(std::string_view data) {
  z_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_->zs.avail_in = static_cast<uInt>(data.size());
  pump(Z_NO_FLUSH);
}

void GzipBuffer::finish() {
  z_->zs.next_in = nullptr;
  z_->zs.avail_in = 0;
  pump(Z_FINISH);
}

}  // namespace wendrift::tunnel::snapshot
