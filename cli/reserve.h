// A reserve of memory for the moment an allocation fails: the failure is
// then said and what the job made is undone with memory to do it, and the
// reason to say is ready beforehand.
#pragma once

#include "catalog/error.h"
#include "platform/text/i18n.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace reserve {

// Enough for a job's undo and its lines, a few at once.
inline constexpr size_t size = size_t(1) << 20;

inline std::atomic<void*> held{nullptr};

// "not enough memory" in the user's language, made by setup(): what is
// said when even the words of a failure could not be had.
inline std::string nomemory;

inline void* get() {
#ifdef _WIN32
    return std::malloc(size);
#else
    // Straight from the system and back to it, so that what is given back
    // is free to every thread (not kept in one thread's heap).
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
#endif
}

inline void giveback(void* p) {
#ifdef _WIN32
    std::free(p);
#else
    ::munmap(p, size);
#endif
}

// Takes the reserve again where it was given up: true when it is held.
inline bool take() noexcept {
    if (held.load() != nullptr)
        return true;
    void* p = get();
    if (p == nullptr)
        return false;
    void* none = nullptr;
    if (!held.compare_exchange_strong(none, p))
        giveback(p); // another thread took it meanwhile
    return true;
}

// operator new's handler: the first allocation that fails gives up the
// reserve and fails all the same, so that the job it belongs to ends
// with "not enough memory" and has the memory to say it and to undo.
inline void onshort() {
    if (void* p = held.exchange(nullptr))
        giveback(p);
    throw std::bad_alloc();
}

// Takes the reserve and makes the words; at the start of the program,
// once the language is set.
inline void setup() {
    nomemory = _("not enough memory");
    (void)take();
    std::set_new_handler(onshort);
}

// What to say of a failure: its text, or, where a want of memory could
// not even be given its words, nomemory.
inline std::string reason(const catalog::terror& e) {
    return e.kind == catalog::errkind::resource && e.why.empty() ? nomemory : e.text();
}

} // namespace reserve
