// zlib, opened on first use (see lazy.hpp): only the build's parallel gzip
// writer compresses anything.
#include <zlib.h>

#include "cli/lazylib/lazy.hpp"

// The z_stream passes through as a pointer, so the caller's struct carries the state from one
// forwarded call to the next.
#define F(ret, name, params, args) ZELVORN_FORWARD(ZELVORN_ZLIB_SONAME, ret, name, params, args)

F(int, deflateInit2_,
  (z_streamp strm, int level, int method, int window_bits, int mem_level, int strategy, const char* version,
   int stream_size),
  (strm, level, method, window_bits, mem_level, strategy, version, stream_size))
F(int, deflate, (z_streamp strm, int flush), (strm, flush))
F(int, deflateEnd, (z_streamp strm), (strm))
F(int, deflateReset, (z_streamp strm), (strm))
F(int, deflateSetDictionary, (z_streamp strm, const Bytef* dictionary, uInt length), (strm, dictionary, length))
F(uLong, crc32, (uLong crc, const Bytef* buf, uInt len), (crc, buf, len))
F(uLong, crc32_z, (uLong crc, const Bytef* buf, z_size_t len), (crc, buf, len))
F(uLong, crc32_combine, (uLong crc1, uLong crc2, z_off_t len2), (crc1, crc2, len2))
F(uLong, compressBound, (uLong source_len), (source_len))
// The backup restore reads run archives to the end of their gzip stream.
F(int, inflateInit2_, (z_streamp strm, int window_bits, const char* version, int stream_size),
  (strm, window_bits, version, stream_size))
F(int, inflate, (z_streamp strm, int flush), (strm, flush))
F(int, inflateEnd, (z_streamp strm), (strm))
F(int, inflateReset, (z_streamp strm), (strm))
