// libqrencode, opened on first use (see lazy.hpp): only enabling two-factor
// authentication draws a QR code.
#include <qrencode.h>

#include "cli/lazylib/lazy.hpp"

#define F(ret, name, params, args) ZELVORN_FORWARD(ZELVORN_QRENCODE_SONAME, ret, name, params, args)

F(QRcode*, QRcode_encodeString, (const char* s, int version, QRecLevel level, QRencodeMode hint, int casesensitive),
  (s, version, level, hint, casesensitive))
F(void, QRcode_free, (QRcode * code), (code))
