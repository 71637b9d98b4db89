#pragma once

// Exchanging two entries of one file system in one step, so that neither
// path is ever empty.
namespace AtomicSwap {

// Exchanges from (in the folder fromDir) and to (in toDir); AT_FDCWD for a
// path of the working folder. 0, or the error: EXDEV when the two lie on
// different file systems or an overlay cannot rename in place, EINVAL when
// the file system cannot exchange.
int exchange(int fromDir, const char* from, int toDir, const char* to);

}  // namespace AtomicSwap
