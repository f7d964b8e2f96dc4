// The worker of the dialog framework, the same over every backend: each
// backend gives impl::toui, which has a function run on the dialogs' thread.
#include "platform/dialogs/backend.h"
#include "platform/dialogs/dialogs.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace owl {

// What the worker's thread and the dialogs' thread share. `alive` is
// written only by the dialogs' thread, under the lock.
struct TWorker::tstate {
    std::mutex m;
    std::condition_variable cv;
    bool alive = true;
};

TWorker::TWorker() : state(std::make_shared<tstate>()) {}

TWorker::~TWorker() {
    {
        std::lock_guard<std::mutex> l(state->m);
        state->alive = false;
    }
    state->cv.notify_all();
    if (auto* t = static_cast<std::thread*>(thread)) {
        t->join();
        delete t;
    }
}

bool TWorker::Start(std::function<void()> work, std::function<void()> done) {
    if (running)
        return false;
    if (auto* t = static_cast<std::thread*>(thread)) {
        t->join(); // has posted its `done` already
        delete t;
        thread = nullptr;
    }
    std::shared_ptr<tstate> st = state;
    auto end = [this, st, done = std::move(done)] {
        if (!st->alive)
            return;
        running = false;
        done(); // may destroy this worker
    };
    try {
        thread = new std::thread([work = std::move(work), end = std::move(end)] {
            work();
            impl::toui(end);
        });
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    running = true;
    return true;
}

void TWorker::Post(std::function<void()> f) {
    std::shared_ptr<tstate> st = state;
    impl::toui([st, f = std::move(f)] {
        if (st->alive)
            f();
    });
}

bool TWorker::Call(std::function<void()> f) {
    std::shared_ptr<tstate> st = state;
    struct tcall {
        bool over = false, ran = false;
    };
    auto call = std::make_shared<tcall>();
    {
        std::lock_guard<std::mutex> l(st->m);
        if (!st->alive)
            return false;
    }
    const bool posted = impl::toui([st, call, f = std::move(f)] {
        const bool run = st->alive;
        if (run)
            f();
        {
            std::lock_guard<std::mutex> l(st->m);
            call->over = true;
            call->ran = run;
        }
        st->cv.notify_all();
    });
    if (!posted)
        return false;
    std::unique_lock<std::mutex> l(st->m);
    st->cv.wait(l, [&] { return call->over || !st->alive; });
    return call->ran;
}

} // namespace owl
