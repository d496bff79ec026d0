/*
 * Writes a ZIP archive front to back into one file. After Create, AddPart stores a small part
 * whole, while BeginEntry, Write and EndEntry stream one entry of unknown length; Finish then
 * writes the central directory from the records gathered in `entries_` and closes the file. One
 * deflater serves the entries in turn and is reset for each, so entries can't overlap;
 * `streaming_` and `finished_` refuse calls that would mix them. EndEntry goes back to patch the
 * local header, so the output must allow writes at an offset.
 */
#include "service/xlsx/zip.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace service::xlsx {

using service::util::Error;
using service::util::Result;

namespace {

// Every entry carries the same time, 1980-01-01 00:00 (the format's first), so the same
// content gives the same bytes.
constexpr std::uint16_t kDosTime = 0;
// Years since 1980 from bit 9, the month from bit 5, the day in the low five bits.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kVersion = 20;       // deflate
constexpr std::uint16_t kVersionZip64 = 45;  // Zip64 records
constexpr std::uint16_t kDataDescriptor = 0x0008;

// Little-endian fields appended to a record.
class Record {
 public:
  Record& U16(std::uint64_t v) { return Bytes(v, 2); }
  Record& U32(std::uint64_t v) { return Bytes(v, 4); }
  Record& U64(std::uint64_t v) { return Bytes(v, 8); }
  Record& Text(std::string_view s) {
    data_.append(s);
    return *this;
  }
  const std::string& data() const { return data_; }

 private:
  // Lowest byte first: 0x04034b50 becomes 50 4B 03 04. A value too wide for `n` bytes loses its
  // upper bytes without an error.
  Record& Bytes(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) data_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  std::string data_;
};

// Call it right after the failed system call, before anything else can change errno.
Error Errno(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

}  // namespace

// The file, written through one buffer; `pos` counts every byte handed over.
class ZipWriter::Output {
 public:
  explicit Output(int fd) : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(kBuf)) {}
  ~Output() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Includes bytes still in the buffer, so it is the file offset at which the next byte will land.
  std::uint64_t pos() const { return pos_; }

  Error Put(const void* data, std::size_t n) {
    auto* p = static_cast<const char*>(data);
    pos_ += n;
    if (used_ + n <= kBuf) {
      std::memcpy(buf_.get() + used_, p, n);
      used_ += n;
      return {};
    }
    // With 60000 bytes buffered, 10000 more don't fit into 65536: the buffer is written out first,
    // which keeps the order, and the new bytes start it afresh. A block of 64 KiB or more skips
    // the copy.
    if (auto err = Flush()) return err;
    if (n >= kBuf) return WriteAll(p, n);
    std::memcpy(buf_.get(), p, n);
    used_ = n;
    return {};
  }
  Error Put(const Record& r) { return Put(r.data().data(), r.data().size()); }

  // Overwrites bytes already handed over, at `offset`.
  Error Patch(std::uint64_t offset, const Record& r) {
    // The bytes to replace may still be in the buffer; flushed later, they would overwrite the
    // patch. pwrite leaves the file position alone, so appending goes on at the end.
    if (auto err = Flush()) return err;
    const std::string& d = r.data();
    for (std::size_t done = 0; done < d.size();) {
      ssize_t k =
          ::pwrite(fd_, d.data() + done, d.size() - done, static_cast<off_t>(offset + done));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Errno("write the workbook");
      done += static_cast<std::size_t>(k);
    }
    return {};
  }

  Error Close() {
    if (auto err = Flush()) return err;
    int fd = fd_;
    // Cleared before closing, so the destructor doesn't close the descriptor again even if this
    // close fails.
    fd_ = -1;
    if (::close(fd) != 0) return Errno("close the workbook");
    return {};
  }

 private:
  static constexpr std::size_t kBuf = 64 * 1024;  // the deflater hands over 64 KiB at a time

  Error Flush() {
    std::size_t n = used_;
    // Emptied before the write: after a failure these bytes are dropped, not tried again.
    used_ = 0;
    return WriteAll(buf_.get(), n);
  }
  Error WriteAll(const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t k = ::write(fd_, p, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Errno("write the workbook");
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return {};
  }

  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
  std::uint64_t pos_ = 0;
};

// Compressed bytes of the entry being written, counted, into the file.
class ZipWriter::EntrySink : public ByteSink {
 public:
  // Holds a reference into `entries_`, so a sink must not outlive the call that made it: a later
  // push_back may move the entries.
  EntrySink(Output& out, Entry& e) : out_(out), e_(e) {}
  Error Put(const std::uint8_t* data, std::size_t n) override {
    e_.compressed += n;
    return out_.Put(data, n);
  }

 private:
  Output& out_;
  Entry& e_;
};

namespace {

// The whole of a small part's compressed bytes.
class StringSink : public ByteSink {
 public:
  explicit StringSink(std::string& s) : s_(s) {}
  Error Put(const std::uint8_t* data, std::size_t n) override {
    s_.append(reinterpret_cast<const char*>(data), n);
    return {};
  }

 private:
  std::string& s_;
};

}  // namespace

Result<std::unique_ptr<ZipWriter>> ZipWriter::Create(const std::string& path,
                                                     std::uint64_t zip64_from) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("create " + path);
  return std::unique_ptr<ZipWriter>(new ZipWriter(std::make_unique<Output>(fd), zip64_from));
}

ZipWriter::ZipWriter(std::unique_ptr<Output> out, std::uint64_t zip64_from)
    : out_(std::move(out)), zip64_from_(zip64_from) {}

// Without Finish, this closes the file but writes neither the buffered bytes nor a central
// directory.
ZipWriter::~ZipWriter() = default;

Error ZipWriter::LocalHeader(const Entry& e) {
  Record r;
  // These fields take 4 + 5 * 2 = 14 bytes, which puts the CRC at offset 14, the version at 4 and
  // the flags at 6. EndEntry patches at these offsets, so the layout must not shift.
  r.U32(0x04034b50).U16(kVersion).U16(e.flags).U16(kDeflated).U16(kDosTime).U16(kDosDate);
  r.U32(e.crc).U32(e.compressed).U32(e.size).U16(e.name.size()).U16(0).Text(e.name);
  return out_->Put(r);
}

Error ZipWriter::AddPart(std::string_view name, std::string_view bytes) {
  if (streaming_ || finished_) return Error::New("zip: a part added out of order");
  std::string packed;
  // Compressed in memory first, so the header can carry the final CRC and sizes and a part that is
  // too large is refused before any of it is written.
  StringSink sink(packed);
  deflater_.Reset();
  if (auto err = deflater_.Write(bytes.data(), bytes.size(), true, sink)) return err;
  Entry e{.name = std::string(name),
          .crc = Crc32(0, bytes.data(), bytes.size()),
          .compressed = packed.size(),
          .size = bytes.size(),
          .offset = out_->pos(),
          .flags = Deflater::kZipLevelFlags};
  if (Big(e.size) || Big(e.compressed)) return Error::New("zip: part too large: " + e.name);
  if (auto err = LocalHeader(e)) return err;
  if (auto err = out_->Put(packed.data(), packed.size())) return err;
  entries_.push_back(std::move(e));
  return {};
}

Error ZipWriter::BeginEntry(std::string_view name) {
  if (streaming_ || finished_) return Error::New("zip: an entry begun out of order");
  Entry e{.name = std::string(name), .offset = out_->pos(), .flags = Deflater::kZipLevelFlags};
  // CRC and sizes are zero for now and patched at the end.
  if (auto err = LocalHeader(e)) return err;
  entries_.push_back(std::move(e));
  deflater_.Reset();
  streaming_ = true;
  return {};
}

Error ZipWriter::Write(const char* data, std::size_t n) {
  // Call only between BeginEntry and EndEntry: the bytes count toward the last entry, whose CRC
  // continues from its value so far.
  Entry& e = entries_.back();
  e.crc = Crc32(e.crc, data, n);
  e.size += n;
  EntrySink sink(*out_, e);
  return deflater_.Write(data, n, false, sink);
}

Error ZipWriter::EndEntry() {
  if (!streaming_) return Error::New("zip: no entry to end");
  streaming_ = false;
  Entry& e = entries_.back();
  EntrySink sink(*out_, e);
  // Ends the deflate stream, which can still put out bytes and raise `e.compressed`; the sizes are
  // final only after this.
  if (auto err = deflater_.Write(nullptr, 0, true, sink)) return err;
  if (!Big(e.size) && !Big(e.compressed)) {
    // Local header: CRC-32, compressed size, size.
    return out_->Patch(e.offset + 14, Record().U32(e.crc).U32(e.compressed).U32(e.size));
  }
  // Too large for the local header's fields, which left no room for a Zip64 field: the
  // header says so by the data-descriptor flag, and the Zip64 data descriptor follows the
  // data (the central directory repeats the sizes in its Zip64 field).
  e.flags |= kDataDescriptor;
  if (auto err = out_->Put(Record().U32(0x08074b50).U32(e.crc).U64(e.compressed).U64(e.size))) {
    return err;
  }
  // The version and flags lie side by side, so one patch covers both. The CRC and sizes in the
  // local header stay zero.
  return out_->Patch(e.offset + 4, Record().U16(kVersionZip64).U16(e.flags));
}

Error ZipWriter::Finish() {
  if (streaming_ || finished_) return Error::New("zip: finished out of order");
  finished_ = true;
  const std::uint64_t cd_offset = out_->pos();
  for (const Entry& e : entries_) {
    Record extra;
    // Only values too large for their 32-bit field go in, in this fixed order: size before
    // compressed size, the reverse of the fields below. If only the offset is too large, the extra
    // data has 8 bytes and the field 4 + 8 = 12 with its tag and length.
    if (Big(e.size)) extra.U64(e.size);
    if (Big(e.compressed)) extra.U64(e.compressed);
    if (Big(e.offset)) extra.U64(e.offset);
    const bool zip64 = !extra.data().empty();
    Record r;
    r.U32(0x02014b50).U16(kVersionZip64).U16(zip64 ? kVersionZip64 : kVersion).U16(e.flags);
    r.U16(kDeflated).U16(kDosTime).U16(kDosDate).U32(e.crc);
    r.U32(Big(e.compressed) ? kZip64From : e.compressed).U32(Big(e.size) ? kZip64From : e.size);
    r.U16(e.name.size()).U16(zip64 ? 4 + extra.data().size() : 0).U16(0);  // no comment
    r.U16(0).U16(0).U32(0);  // disk, internal and external attributes
    r.U32(Big(e.offset) ? kZip64From : e.offset).Text(e.name);
    if (zip64) r.U16(0x0001).U16(extra.data().size()).Text(extra.data());
    if (auto err = out_->Put(r)) return err;
  }
  // Taken before the Zip64 record below moves the position.
  const std::uint64_t cd_size = out_->pos() - cd_offset;
  const std::uint64_t count = entries_.size();
  // 0xFFFF in the end record's count means "see the Zip64 record", so exactly 65535 entries need
  // that record too.
  if (Big(cd_offset) || Big(cd_size) || count >= 0xFFFF) {
    const std::uint64_t at = out_->pos();
    Record r;
    // 44 is the length of what follows this field: 2 + 2 + 4 + 4 + 4 * 8.
    r.U32(0x06064b50).U64(44).U16(kVersionZip64).U16(kVersionZip64).U32(0).U32(0);
    r.U64(count).U64(count).U64(cd_size).U64(cd_offset);
    r.U32(0x07064b50).U32(0).U64(at).U32(1);  // the locator of the record above
    if (auto err = out_->Put(r)) return err;
  }
  Record end;
  end.U32(0x06054b50).U16(0).U16(0);
  end.U16(count >= 0xFFFF ? 0xFFFF : count).U16(count >= 0xFFFF ? 0xFFFF : count);
  end.U32(Big(cd_size) ? kZip64From : cd_size).U32(Big(cd_offset) ? kZip64From : cd_offset);
  end.U16(0);
  if (auto err = out_->Put(end)) return err;
  // Flushes what is still buffered, so a full disk may show only here.
  return out_->Close();
}

}  // namespace service::xlsx
