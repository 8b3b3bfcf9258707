// libjpeg(-turbo) with a restart interval of one MCU row and fixed tables;
// the output is cut at its restart markers into per-row segments.
#include "platform/jpeg_rows.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>  // after <cstdio>: it needs FILE

namespace pontis::platform::detail {
namespace {

struct ErrorJump {
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

void onJpegError(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorJump*>(c->err);
  c->err->format_message(c, e->message);
  std::longjmp(e->jump, 1);
}

// Writes into a growing vector; `size` holds the bytes written once done.
struct VectorDest {
  jpeg_destination_mgr mgr{};
  std::vector<uint8_t>* buf = nullptr;
  size_t size = 0;
};

void destInit(j_compress_ptr c) {
  auto* d = reinterpret_cast<VectorDest*>(c->dest);
  d->mgr.next_output_byte = d->buf->data();
  d->mgr.free_in_buffer = d->buf->size();
}

boolean destGrow(j_compress_ptr c) {
  auto* d = reinterpret_cast<VectorDest*>(c->dest);
  const size_t used = d->buf->size();  // the whole buffer is full when this is called
  d->buf->resize(used * 2);
  d->mgr.next_output_byte = d->buf->data() + used;
  d->mgr.free_in_buffer = d->buf->size() - used;
  return TRUE;
}

void destTerm(j_compress_ptr c) {
  auto* d = reinterpret_cast<VectorDest*>(c->dest);
  d->size = d->buf->size() - d->mgr.free_in_buffer;
}

}  // namespace

struct RowJpeg::Codec {
  jpeg_compress_struct cinfo{};
  ErrorJump err;
  VectorDest dest;

  Codec() {
    // Creating fails only for want of memory; libjpeg's own handler then ends
    // the process, as a failed allocation would. Later errors jump back to run().
    cinfo.err = jpeg_std_error(&err.mgr);
    jpeg_create_compress(&cinfo);
    err.mgr.error_exit = onJpegError;
    dest.mgr.init_destination = destInit;
    dest.mgr.empty_output_buffer = destGrow;
    dest.mgr.term_destination = destTerm;
    cinfo.dest = &dest.mgr;
  }
  ~Codec() { jpeg_destroy_compress(&cinfo); }

  // Only plain C objects live in this frame, so the error jump skips no
  // destructor; after an error the compressor is aborted and stays usable.
  bool run(const uint8_t* const* lines, int width, int height, PixelOrder order, int quality, std::vector<uint8_t>& out,
           size_t& size, char (&message)[JMSG_LENGTH_MAX]) {
    if (setjmp(err.jump)) {
      std::memcpy(message, err.message, sizeof message);
      jpeg_abort_compress(&cinfo);
      return false;
    }
    dest.buf = &out;
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = 4;
    cinfo.in_color_space = order == PixelOrder::kRgbx ? JCS_EXT_RGBX : JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo);  // YCbCr at 4:2:0, standard Huffman tables
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.optimize_coding = FALSE;
    cinfo.dct_method = JDCT_IFAST;  // as TurboJPEG compresses by default
    cinfo.restart_in_rows = 1;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
      const JDIMENSION at = cinfo.next_scanline;
      jpeg_write_scanlines(&cinfo, reinterpret_cast<JSAMPARRAY>(const_cast<uint8_t**>(lines + at)),
                           cinfo.image_height - at);
    }
    jpeg_finish_compress(&cinfo);
    size = dest.size;
    return true;
  }
};

namespace {

// Where the entropy-coded data begins: after the SOS segment. 0 when absent.
size_t scanStart(const uint8_t* p, size_t n) {
  size_t at = 2;  // after SOI
  while (at + 4 <= n && p[at] == 0xff) {
    const uint8_t marker = p[at + 1];
    const size_t len = size_t(p[at + 2]) << 8 | p[at + 3];
    at += 2 + len;
    if (marker == 0xda) return at <= n ? at : 0;
  }
  return 0;
}

}  // namespace

RowJpeg::RowJpeg() : codec_(std::make_unique<Codec>()) {}

RowJpeg::~RowJpeg() = default;

core::Status RowJpeg::encodeAll(const uint8_t* pixels, int width, int height, int stride, PixelOrder order,
                                int quality) {
  valid_ = false;
  if (!pixels || width <= 0 || height <= 0) return core::fail("jpeg: empty image");
  width_ = width, height_ = height, order_ = order, quality_ = quality;
  const int count = (height + kMcuRows - 1) / kMcuRows;
  segments_.resize(size_t(count));
  list_.resize(size_t(count));
  for (int i = 0; i < count; i++) list_[size_t(i)] = i;
  auto st = compress(pixels, stride, list_, true);
  valid_ = bool(st);
  return st;
}

core::Status RowJpeg::encodeRows(const uint8_t* pixels, int stride, const std::vector<uint8_t>& rows) {
  if (!valid_ || rows.size() != segments_.size()) return core::fail("jpeg: no frame to update");
  list_.clear();
  for (size_t i = 0; i < rows.size(); i++) {
    if (rows[i]) list_.push_back(int(i));
  }
  if (list_.empty()) return core::ok();
  auto st = compress(pixels, stride, list_, false);
  if (!st) valid_ = false;
  return st;
}

core::Status RowJpeg::compress(const uint8_t* pixels, int stride, const std::vector<int>& rows, bool all) {
  lines_.clear();
  for (int r : rows) {
    const int end = std::min(height_, (r + 1) * kMcuRows);
    for (int y = r * kMcuRows; y < end; y++) lines_.push_back(pixels + size_t(y) * size_t(stride));
  }
  if (out_.size() < 65536) out_.resize(65536);
  size_t size = 0;
  char message[JMSG_LENGTH_MAX] = {};
  if (!codec_->run(lines_.data(), width_, int(lines_.size()), order_, quality_, out_, size, message)) {
    return core::fail(std::string("jpeg: ") + message);
  }
  const uint8_t* p = out_.data();
  const size_t start = scanStart(p, size);
  if (start == 0) return core::fail("jpeg: no scan in the encoder's output");
  if (all) header_.assign(reinterpret_cast<const char*>(p), start);
  // Inside entropy-coded data a 0xff byte is followed by a stuffed 0 or a marker.
  size_t from = start, at = start, next = 0;
  for (;;) {
    const void* hit = std::memchr(p + at, 0xff, size - at);
    if (!hit || size_t(static_cast<const uint8_t*>(hit) - p) + 1 >= size) {
      return core::fail("jpeg: the scan has no end");
    }
    at = size_t(static_cast<const uint8_t*>(hit) - p);
    const uint8_t m = p[at + 1];
    if (m == 0x00) {
      at += 2;
      continue;
    }
    const bool restart = m >= 0xd0 && m <= 0xd7;
    if (!restart && m != 0xd9) return core::fail("jpeg: unexpected marker in the scan");
    if (next >= rows.size()) return core::fail("jpeg: more rows than asked for");
    segments_[size_t(rows[next++])].assign(reinterpret_cast<const char*>(p + from), at - from);
    at += 2;
    from = at;
    if (!restart) break;
  }
  if (next != rows.size()) return core::fail("jpeg: fewer rows than asked for");
  return core::ok();
}

size_t RowJpeg::frameSize() const {
  size_t n = header_.size() + 2;
  for (const auto& s : segments_) n += s.size() + 2;
  return n - 2;
}

void RowJpeg::assemble(std::string& out) const {
  out.clear();  // appended, not resized: no filling before the copies
  out.reserve(frameSize());
  out.append(header_);
  for (size_t i = 0; i < segments_.size(); i++) {
    if (i > 0) {
      const char marker[2] = {char(0xff), char(0xd0 + (i - 1) % 8)};
      out.append(marker, 2);
    }
    out.append(segments_[i]);
  }
  out.append("\xff\xd9", 2);
}

}  // namespace pontis::platform::detail
