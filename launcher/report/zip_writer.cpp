/*
 * Builds a zip archive in one string in memory. makeZip goes over the entries twice: first it
 * writes each one's local header, name and data and notes the checksum, sizes and offset in a
 * Written, then it writes the central directory from those notes and closes with the end record.
 * For this, written[i] has to belong to entries[i]. A failure returns empty bytes with an error.
 */
#include "report/zip_writer.h"

#include <zlib.h>

#include <cstdint>

namespace velmo {

namespace {

constexpr std::uint16_t kVersion = 20;        // 2.0: deflate
constexpr std::uint16_t kUtf8Names = 0x0800;  // general purpose bit 11
constexpr std::uint16_t kStored = 0, kDeflated = 8;
constexpr std::uint64_t kMost = 0xFFFFFFFEu;  // beyond this a zip needs Zip64

// Low byte first, as zip wants it: 0x0800 goes out as 00 08.
void put16(std::string& out, std::uint32_t v) {
  out += char(v & 0xFF);
  out += char((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// MS-DOS date and time, two-second steps; zip knows nothing before 1980.
std::uint16_t dosDate(const LocalTime& t) {
  // The year since 1980 sits from bit 9 up, the month from bit 5 up: 17 May 2024 packs 44, 5 and
  // 17 into 22705. A year before 1980, or a month or day below 1, becomes 1 January 1980.
  if (t.year < 1980 || t.month < 1 || t.day < 1) return (1 << 5) | 1;
  return std::uint16_t(((t.year - 1980) << 9) | (t.month << 5) | t.day);
}

std::uint16_t dosTime(const LocalTime& t) {
  if (t.year < 1980) return 0;
  return std::uint16_t((t.hour << 11) | (t.minute << 5) | (t.second / 2));
}

// Raw deflate (no zlib header), as zip stores it.
Error deflateAll(const std::string& data, std::string& out) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::string("deflate could not start");
  }
  // Room for the worst case, so that the single call with Z_FINISH can end the stream.
  out.resize(deflateBound(&z, uLong(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::string("deflate failed");
  return std::nullopt;
}

struct Written {
  std::uint32_t crc = 0, packed = 0, size = 0, offset = 0;
  std::uint16_t method = kStored;
};

// The fields that the local header and the central directory share.
void putCommon(std::string& out, const ZipEntry& e, const Written& w) {
  put16(out, kVersion);
  put16(out, kUtf8Names);
  put16(out, w.method);
  put16(out, dosTime(e.modified));
  put16(out, dosDate(e.modified));
  put32(out, w.crc);
  put32(out, w.packed);
  put32(out, w.size);
  put16(out, std::uint32_t(e.name.size()));
  put16(out, 0);  // no extra field
}

}  // namespace

ZipResult makeZip(const std::vector<ZipEntry>& entries) {
  ZipResult result;
  std::string& out = result.bytes;
  if (entries.size() > 0xFFFF) return {{}, std::string("too many files for a zip")};
  std::vector<Written> written;
  for (const auto& e : entries) {
    // These limits let the sizes fit the 32-bit fields and the name's length its 16-bit field, so
    // the casts below lose nothing.
    if (e.data.size() > kMost || e.name.empty() || e.name.size() > 0xFFFF) {
      return {{}, "cannot put " + e.name + " in a zip"};
    }
    Written w;
    w.size = std::uint32_t(e.data.size());
    w.crc = std::uint32_t(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(e.data.data()),
                                uInt(e.data.size())));
    std::string packed;
    if (Error failed = deflateAll(e.data, packed)) return {{}, failed};
    // Empty data deflates to a few bytes, so it is stored too, with a packed size of 0.
    const bool smaller = packed.size() < e.data.size();
    w.method = smaller ? kDeflated : kStored;
    w.packed = std::uint32_t(smaller ? packed.size() : e.data.size());
    // Checked before the cast, as the offset field has 32 bits.
    if (out.size() > kMost) return {{}, std::string("the zip grew too big")};
    w.offset = std::uint32_t(out.size());
    put32(out, 0x04034b50);
    putCommon(out, e, w);
    out += e.name;
    out += smaller ? packed : e.data;
    written.push_back(w);
  }
  const std::uint64_t directory = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    put32(out, 0x02014b50);
    put16(out, kVersion);  // made by: MS-DOS and compatible, 2.0
    putCommon(out, entries[i], written[i]);
    put16(out, 0);  // no comment
    put16(out, 0);  // disk 0
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, written[i].offset);
    out += entries[i].name;
  }
  // The last entry and the directory came after the check in the loop, and the directory's size
  // and start must fit 32 bits below.
  if (out.size() > kMost) return {{}, std::string("the zip grew too big")};
  const std::uint64_t size = out.size() - directory;
  put32(out, 0x06054b50);
  put16(out, 0);  // this disk
  put16(out, 0);  // the disk where the directory starts
  // The count goes in twice: entries on this disk and entries in all, the same for an archive on
  // one disk.
  put16(out, std::uint32_t(entries.size()));
  put16(out, std::uint32_t(entries.size()));
  put32(out, std::uint32_t(size));
  put32(out, std::uint32_t(directory));
  put16(out, 0);  // no comment
  return result;
}

}  // namespace velmo
