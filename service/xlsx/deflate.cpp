/*
 * Compresses data into a raw deflate stream with igzip, collecting the output in a 64 KiB buffer
 * that goes to the caller's sink when full. Write calls feed the stream until one with `last` set
 * ends it; Reset must then come before the next stream.
 */
#include "service/xlsx/deflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>

namespace service::xlsx {

using service::util::Error;

namespace {
constexpr std::size_t kOut = 64 * 1024;
// isal_zstream counts input in 32 bits: larger writes go in slices.
constexpr std::size_t kMaxIn = std::size_t{1} << 30;
}  // namespace

Deflater::Deflater()
    : stream_(std::make_unique<isal_zstream>()),
      level_buf_(std::make_unique_for_overwrite<std::uint8_t[]>(ISAL_DEF_LVL1_DEFAULT)),
      out_(std::make_unique_for_overwrite<std::uint8_t[]>(kOut)) {
  Reset();
}

Deflater::~Deflater() = default;

void Deflater::Reset() {
  isal_deflate_init(stream_.get());
  stream_->level = 1;
  stream_->level_buf = level_buf_.get();
  stream_->level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  stream_->gzip_flag = IGZIP_DEFLATE;
  stream_->flush = NO_FLUSH;
  stream_->next_out = out_.get();
  stream_->avail_out = kOut;
}

Error Deflater::Write(const void* data, std::size_t n, bool last, ByteSink& sink) {
  isal_zstream& s = *stream_;
  auto* in = static_cast<const std::uint8_t*>(data);
  // The body runs once even for no bytes, so an empty Write with `last` still ends the stream.
  do {
    const std::size_t slice = std::min(n, kMaxIn);
    s.next_in = const_cast<std::uint8_t*>(in);
    s.avail_in = static_cast<std::uint32_t>(slice);
    // With `last`, 2.5 GiB go in as 1, 1 and 0.5 GiB, and just the third slice ends the stream.
    s.end_of_stream = last && slice == n;
    in += slice;
    n -= slice;
    for (;;) {
      if (int rc = isal_deflate(&s); rc != COMP_OK) {
        return Error::New("deflate failed (igzip error " + std::to_string(rc) + ")");
      }
      const bool ended = s.end_of_stream && s.internal_state.state == ZSTATE_END;
      // A part-filled buffer is handed over at the stream's end only; before that it stays here
      // for the next Write.
      if (s.avail_out == 0 || (ended && s.avail_out < kOut)) {
        if (auto err = sink.Put(out_.get(), kOut - s.avail_out)) return err;
        s.next_out = out_.get();
        s.avail_out = kOut;
      }
      if (ended || (s.avail_in == 0 && !s.end_of_stream)) break;
    }
  } while (n > 0);
  return {};
}

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t n) {
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), n);
}

}  // namespace service::xlsx
