#include "bitstream/posix_io.h"

#include <cstring>
#include <stdexcept>

namespace stagefit {

void throwErrno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace stagefit
