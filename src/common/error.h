#pragma once

// Base of every error class the system raises. Pages name an error by its class ("EIdSocketError:
// Connection refused."), and C++ type names are not printable, so each class carries its name.
//
// Declare a class with VEXO_ERROR_CLASS(EMyError, BaseClass); construct it with the message.

#include <stdexcept>
#include <string>
#include <string_view>

class VexoError : public std::runtime_error {
 public:
  explicit VexoError(const std::string& message) : std::runtime_error(message) {}
  // The class name shown in pages, e.g. "EIdSocketError".
  virtual const char* type_name() const noexcept { return "Exception"; }
};

#define VEXO_ERROR_CLASS(Name, Base)                                           \
  class Name : public Base {                                                   \
   public:                                                                     \
    using Base::Base;                                                          \
    const char* type_name() const noexcept override { return #Name; }         \
  }

// The generic error of this system's own code (not the socket or HTTP client layers).
VEXO_ERROR_CLASS(Exception, VexoError);

// Class name of any exception: the carried name for ours, "Exception" for everything else.
std::string error_type_name(const std::exception& e);
