// Compressed reply bodies for local test servers, served byte for byte, including bodies that
// decode to far more than they weigh. Header-only, like local_http_server.hpp; a test that uses
// it links zlib (`z`), and brotlienc when it calls brotli().
#pragma once

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelvra::testing {

// `data` as one gzip member, made at the fastest level: a fourth of the time of the tightest for
// a few percent more bytes, and the readers under test decode either alike.
inline std::string gzip(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// `data` as a brotli stream. Quality 5 packs long runs (the bombs) as tightly as the default of 11
// does, 96 MiB of zeros into some 150 bytes, in a seventh of the time.
inline std::string brotli(std::string_view data) {
  constexpr int kQuality = 5;
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(kQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A raw deflate stream that decodes to `mebibytes` MiB of zero bytes, in about a thousandth of
// that, with the CRC-32 of what it decodes to. It is built without ever holding the decoded bytes:
// one MiB of zeros is deflated once, ending in a full flush, which leaves the block byte-aligned
// and free of references to earlier data, so the same bytes repeated decode to one more MiB each.
struct DeflatedZeros {
  std::string stream;
  uint32_t crc = 0;
};

inline DeflatedZeros deflate_zeros(uint32_t mebibytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  const std::string zeros(kMiB, '\0');
  auto raw_deflate = [&](std::string_view in, int flush) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, in.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  };
  const std::string block = raw_deflate(zeros, Z_FULL_FLUSH);
  const std::string last = raw_deflate({}, Z_FINISH);  // an empty final block

  const uLong block_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kMiB);
  uLong crc = crc32(0, nullptr, 0);
  DeflatedZeros out;
  out.stream.reserve(block.size() * mebibytes + last.size());
  for (uint32_t i = 0; i < mebibytes; ++i) {
    out.stream += block;
    crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(kMiB));
  }
  out.stream += last;
  out.crc = static_cast<uint32_t>(crc);
  return out;
}

// Appends `value` to `out` in `bytes` little-endian bytes, as gzip and zip write their numbers.
inline void append_le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A gzip member that decodes to `mebibytes` MiB of zero bytes, in about a thousandth of that.
inline std::string gzip_zeros(uint32_t mebibytes) {
  const DeflatedZeros deflated = deflate_zeros(mebibytes);
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out.reserve(out.size() + deflated.stream.size() + 8);
  out += deflated.stream;
  append_le(out, deflated.crc, 4);
  append_le(out, uint64_t{mebibytes} << 20, 4);  // the size modulo 2^32
  return out;
}

// Serves `body` as it stands, with its length, so that the bytes on the wire are exactly these.
inline void serve_raw(httplib::Response& res, std::string body, const char* type,
                      const char* encoding = nullptr) {
  if (encoding != nullptr) res.set_header("Content-Encoding", encoding);
  auto data = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(data->size(), type,
                           [data](size_t offset, size_t length, httplib::DataSink& sink) {
                             sink.write(data->data() + offset, length);
                             return true;
                           });
}

// The most memory this process has held at once so far, in bytes.
inline size_t peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

// The growth of peak_rss_bytes() allowed to a reader that may hold `bytes` at once. Under
// AddressSanitizer the same reader shows more: freed blocks wait in its quarantine (256 MiB by
// default) before their memory is used again, and its shadow adds an eighth of what is touched.
// Under ThreadSanitizer the shadow kept for every byte touched makes the same reader show about one
// and a half times what it holds. Callers keep each bound well below what a reader holding a
// bomb's decoded bytes (half a GiB and more) would show under the same build.
inline size_t rss_growth_bound(size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  return bytes + bytes / 8 + (size_t{256} << 20);
#elif defined(__SANITIZE_THREAD__)
  return bytes * 2;
#else
  return bytes;
#endif
}

}  // namespace kelvra::testing
