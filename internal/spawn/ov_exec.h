// The program's C layer for starting a command in place of this process and
// for asking which process is responsible for another.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OV_NO_SYMBOL (-1)
#define OV_DISCLAIM (-2)
#define OV_PREPARE (-3)

// Replaces this process with path, giving up responsibility. Returns only
// when the start failed: OV_NO_SYMBOL, OV_DISCLAIM, OV_PREPARE, or a positive
// system error number. On Linux there is nothing to disclaim, so that step
// always succeeds and the start is a plain execve.
int ov_exec_disclaimed(const char* path, char* const argv[], char* const envp[], int allow_weak,
                       const char* symbol);

// The process responsible for pid, or -1. On Linux: the outermost ancestor
// below pid 1 (a process whose parent is pid 1 answers itself).
pid_t ov_responsible(pid_t pid);

// The function that performs the start: it returns only on failure, with the
// value ov_exec_disclaimed gives back. Tests replace it; NULL restores the
// default (execve, then its errno).
typedef int (*ov_exec_fn)(const char* path, char* const argv[], char* const envp[]);
void ov_set_exec(ov_exec_fn fn);

#ifdef __cplusplus
}
#endif
