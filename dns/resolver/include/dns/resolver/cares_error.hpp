#pragma once

#include "common/error.hpp"

namespace dns {

// "c-ares status {}: {}" with the kind the status stands for (not found, refused, timed
// out, or other).
common::IoError cares_error_to_io(int status);

}  // namespace dns
