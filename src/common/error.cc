/*
 * Maps any exception to its printable class name, defaulting to "Exception".
 */
#include "common/error.h"

std::string error_type_name(const std::exception& e) {
  if (auto* v = dynamic_cast<const VexoError*>(&e)) return v->type_name();
  return "Exception";
}
