#pragma once

// Clang thread-safety annotations; empty on other compilers. Use them to say which lock guards
// which data at the declaration, so -Wthread-safety checks it in the clang build.

#if defined(__clang__)
#define VEXO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEXO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VEXO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VEXO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VEXO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VEXO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VEXO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VEXO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VEXO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VEXO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VEXO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VEXO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) VEXO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VEXO_THREAD_ANNOTATION(no_thread_safety_analysis)
