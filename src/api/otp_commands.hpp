// `zelvorn auth`: two-factor authentication of the logged-in user's own
// account (enable with a QR code for an authenticator app, disable).
#pragma once

#include <string>

#include "cli/command.hpp"

namespace zelvorn::api {

// The ordinary group "auth" with `enable-otp` and `disable-otp`.
cli::CommandPtr make_auth_group();

// The QR code of `text` (level L, smallest version) drawn with two character
// cells per module and a quiet zone of one module; with `color` each module
// carries its background colour and each line ends with the reset sequence,
// without it the drawing is blanks only.
std::string qr_drawing(const std::string& text, bool color);
// Prints qr_drawing of `text`, in colour when standard output is a terminal.
void print_qr(const std::string& text);

}  // namespace zelvorn::api
