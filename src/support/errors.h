// Error vocabulary shared by every layer.
//
// Ordinary errors derive from std::exception (through support::Error), so a guard that
// swallows ordinary errors is `catch (const std::exception&)`. ProcessExit and Interrupted
// derive from nothing: such guards let them pass, and only the dispatcher and main turn
// them into exit codes. Nothing below the dispatcher ends the process.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace support {

// Base of the program's own ordinary errors.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    // Short type name shown by the one-line error report ("OSError", "ValueError", ...).
    virtual const char* kind() const noexcept { return "Error"; }
};

// A failed operating-system call, with errno and the path it concerned (may be empty).
// what() reads like "[Errno 2] No such file or directory: '/x/config.json'".
class OsError : public Error {
  public:
    OsError(int code, std::filesystem::path path, const std::string& detail = {});
    int code() const noexcept { return code_; }
    const std::filesystem::path& path() const noexcept { return path_; }
    bool is_missing() const noexcept;  // ENOENT or ENOTDIR
    const char* kind() const noexcept override { return "OSError"; }

  private:
    int code_;
    std::filesystem::path path_;
};

// A value the user or a file supplied that cannot be used; the message is meant for the user.
class ValueError : public Error {
  public:
    using Error::Error;
    const char* kind() const noexcept override { return "ValueError"; }
};

// Text that is not valid UTF-8 where UTF-8 is required.
class Utf8Error : public ValueError {
  public:
    using ValueError::ValueError;
    const char* kind() const noexcept override { return "UnicodeDecodeError"; }
};

// A JSON document that could not be parsed. The message gives the position and the
// reason but never quotes the document (a credentials file may be behind it).
class JsonParseError : public ValueError {
  public:
    using ValueError::ValueError;
    const char* kind() const noexcept override { return "JSONDecodeError"; }
};

// A write or flush of standard output or standard error that failed (a full disk, a closed
// pipe). The message names the stream and, where known, the system's reason; whoever ends
// the command reports it as one line on whichever stream still works, with status 1.
class WriteError : public Error {
  public:
    using Error::Error;
    const char* kind() const noexcept override { return "OSError"; }
};

// The type name for the one-line error report of any exception.
std::string error_kind(const std::exception& e);

// A request to end the current command (and, for a one-shot command, the process):
// with no code (exit 0), with an integer code, or with a message (printed on stderr, exit 1).
class ProcessExit {
  public:
    ProcessExit() = default;
    explicit ProcessExit(int code) : code_(code) {}
    explicit ProcessExit(std::string message) : message_(std::move(message)) {}

    bool has_code() const noexcept { return code_.has_value(); }
    bool has_message() const noexcept { return message_.has_value(); }
    int code() const noexcept { return code_.value_or(0); }
    const std::string& message() const { return *message_; }
    // The exit status this ending stands for: 0, the code, or 1 for a message.
    int status() const noexcept { return message_ ? 1 : code_.value_or(0); }

  private:
    std::optional<int> code_;
    std::optional<std::string> message_;
};

// Raised where an interrupt (Ctrl-C, SIGTERM) is noticed; see sync.h.
class Interrupted {};

}  // namespace support
