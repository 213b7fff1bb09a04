#pragma once
// Failure kinds of the whole server. Callers catch by kind; the message is the text users see.
// The HTTP layer maps kinds to status codes (bad input 400, unknown id 404, ...).

#include <stdexcept>
#include <string>

namespace quiltra {

// Bad input or state.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A position out of range or overwritten (rings, indexes).
class IndexError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// An unknown key or name.
class LookupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class KeyError : public LookupError {
 public:
  using LookupError::LookupError;
};

// An object of the wrong kind.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Failed starts and stops, failed external programs, and anything else at run time.
class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NotImplementedError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Operating-system failures (files, processes, sockets).
class OSError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class FileNotFoundError : public OSError {
 public:
  using OSError::OSError;
};
class FileExistsError : public OSError {
 public:
  using OSError::OSError;
};
class PermissionError : public OSError {
 public:
  using OSError::OSError;
};

// The Python-style name of an exception's kind ("ValueError", "FileNotFoundError", ...), used where
// a failure is reported as "{kind}: {message}".
std::string exception_kind_name(const std::exception& error);

}  // namespace quiltra
