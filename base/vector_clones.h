#pragma once
// The compiler builds a vector variant of a function marked
// ORVANE_VECTOR_CLONES for CPUs with AVX2 and picks one at load time. Not
// under sanitizers: the clone resolver runs during relocation, before the
// sanitizer runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define ORVANE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ORVANE_VECTOR_CLONES
#endif
