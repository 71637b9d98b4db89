#include "AtomicSwap.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace AtomicSwap {

int exchange(int fromDir, const char* from, int toDir, const char* to) {
    return ::renameat2(fromDir, from, toDir, to, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

}  // namespace AtomicSwap
