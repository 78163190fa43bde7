#pragma once
// Task<T>: a lazily started coroutine that a caller co_awaits. Completion
// resumes the awaiting coroutine by symmetric transfer. Only where the
// compiler makes that hand-off a tail call (optimised builds) does a chain of
// tasks that finish without suspending leave the stack as it was; elsewhere
// (unoptimised and sanitizer builds) each one that completes at once goes one
// frame deeper, which is why long runs of such work yield to the event loop.
// An exception is stored in the failing task and thrown again in the one that
// awaits it, so it travels up the chain to the connection's coroutine, which
// closes that connection only (and logs the failure when a handler threw).
//
// Task<void>::done(): a task that has nothing left to do and holds no frame.
// A function whose work nearly always finishes without waiting returns it
// after doing that work as a plain call, and a coroutine (a real task) only
// for the case that waits: its caller co_awaits either the same way.
//
// Detached: the fire-and-forget coroutine type of a chain's top level (a
// connection, the accept back-off, the open-file cache's sweep); it starts at
// once, frees its frame when it ends, and ends the process if an exception
// reaches it, since that is a fault of the server, not of a request.
//
// Every frame comes from the allocating thread's pool and must end on that
// thread.

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

#include "common/frame_pool.hpp"

namespace common {

struct PooledFrame {
    static void* operator new(std::size_t size) { return pool_allocate(size); }
    static void operator delete(void* p, std::size_t size) noexcept { pool_free(p, size); }
};

template <class T>
class Task;

namespace detail {

struct PromiseBase : PooledFrame {
    std::coroutine_handle<> continuation = std::noop_coroutine();
    std::exception_ptr failure;

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            return h.promise().continuation;
        }
        void await_resume() noexcept {}
    };
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { failure = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
    T value{};
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& v) {
        value = std::forward<U>(v);
    }
    T take() {
        if (failure) std::rethrow_exception(failure);
        return std::move(value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (failure) std::rethrow_exception(failure);
    }
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    explicit Task(Handle h) noexcept : handle_(h) {}
    static Task done() noexcept requires std::is_void_v<T> { return Task(Handle{}); }
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool await_ready() const noexcept { return !handle_; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle_.promise().continuation = awaiting;
        return handle_;
    }
    T await_resume() {
        if constexpr (std::is_void_v<T>) {
            if (!handle_) return;
        }
        return handle_.promise().take();
    }

private:
    Handle handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

struct Detached {
    struct promise_type : PooledFrame {
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        // A detached coroutine catches what it can itself; anything that
        // still escapes is a bug in the server, not in a request.
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

}  // namespace common
