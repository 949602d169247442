// The program's failure kinds. Every failure travels up to the top-level
// handler in cli/app.cpp, which maps it to a message and an exit status:
//
//   HttpError, TransportError, ZelvornException and descendants,
//   InvalidValue, FileNotFound, TimeoutError, unreadable YAML/JSON
//   (jsonschema::LoadError), file-system failures
//                                    -> one red "Error: ..." line on stdout, 1
//   CommandError                     -> "Error: ..." on stderr, 1
//   UsageError                       -> usage text and "Error: ..." on stderr, 2
//   Abort (interrupt at a prompt)    -> "Aborted!" on stderr, 1
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvorn {

// Base of the program's own failures.
class ZelvornException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed external command.
class RunException : public ZelvornException {
 public:
  using ZelvornException::ZelvornException;
};

// The HTTP element repository reader could not reach an element, inventory or manifest.
class ManifestNotFound : public ZelvornException {
 public:
  using ZelvornException::ZelvornException;
};

// A value is not acceptable (reported as "Error: <message>").
class InvalidValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file that must exist does not (reported as "Error: <message>").
class FileNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A waiting loop ran out of time.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command failure: message on standard error, status 1.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A usage error: usage hint and message on standard error, status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user interrupted a prompt (Ctrl-C, end of input).
class Abort : public std::runtime_error {
 public:
  Abort() : std::runtime_error("Aborted!") {}

 protected:
  explicit Abort(const std::string& message) : std::runtime_error(message) {}
};

// A question that could not be asked: standard input ended and is no
// terminal. Where a cancelled question counts as no answer, it is caught as
// an Abort; elsewhere the run ends with its message, which says what is
// missing and how to give it.
class NoAnswer : public Abort {
 public:
  explicit NoAnswer(const std::string& message) : Abort(message) {}
};

// An HTTP response with a status of 400 or above.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string body)
      : std::runtime_error("[" + std::to_string(status) + "] " + body),
        status_(status),
        body_(std::move(body)) {}
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  // The body decoded as JSON, or null when it is not JSON.
  nlohmann::ordered_json json() const {
    auto parsed = nlohmann::ordered_json::parse(body_, nullptr, false);
    return parsed.is_discarded() ? nlohmann::ordered_json() : parsed;
  }

 private:
  int status_;
  std::string body_;
};

class BadRequest : public HttpError {
 public:
  BadRequest(std::string body) : HttpError(400, std::move(body)) {}
};
class Unauthorized : public HttpError {
 public:
  Unauthorized(std::string body) : HttpError(401, std::move(body)) {}
};
class NotFound : public HttpError {
 public:
  NotFound(std::string body) : HttpError(404, std::move(body)) {}
};
class Conflict : public HttpError {
 public:
  Conflict(std::string body) : HttpError(409, std::move(body)) {}
};

// A failure below HTTP (connection refused, name not resolved, time-out),
// or an unusable answer. Carries the response when there was one.
class TransportError : public std::runtime_error {
 public:
  explicit TransportError(std::string description)
      : std::runtime_error(std::move(description)) {}
  TransportError(std::string description, int status, std::string body)
      : std::runtime_error(std::move(description)), status_(status), body_(std::move(body)) {}
  std::optional<int> status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  std::optional<int> status_;
  std::string body_;
};

}  // namespace zelvorn
