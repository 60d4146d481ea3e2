#pragma once

#include <type_traits>
#include <utility>

#include "core/yqbkit/RefPtr.h"

namespace com {
namespace xq {
namespace yqbkit {

// A counted unit of code.
class Callable : public BaseRef {
public:
    ~Callable() override;
    virtual void invoke() const = 0;
};

// A Callable that holds a closure by value; destroying it destroys the
// closure and whatever it captured.
template <class L>
class Functor final : public Callable {
public:
    explicit Functor(L closure) : mClosure(std::move(closure)) {}
    void invoke() const override { mClosure(); }

private:
    mutable L mClosure;
};

template <class Signature>
class Function;

// The kit's closure: copies share one counted callable. Calling an empty
// Function does nothing.
template <>
class Function<void()> {
public:
    Function() noexcept = default;
    Function(const Function&) noexcept = default;
    Function(Function&&) noexcept = default;
    Function& operator=(const Function&) noexcept = default;
    Function& operator=(Function&&) noexcept = default;

    template <class L, class = std::enable_if_t<!std::is_same<std::decay_t<L>, Function>::value &&
                                                std::is_invocable<std::decay_t<L>&>::value>>
    Function(L&& closure)
        : mCallable(RefPtr<Callable>::makeNew<Functor<std::decay_t<L>>>(std::forward<L>(closure))) {}

    void operator()() const {
        if (mCallable) mCallable->invoke();
    }
    explicit operator bool() const noexcept { return static_cast<bool>(mCallable); }
    const RefPtr<Callable>& callable() const noexcept { return mCallable; }

private:
    RefPtr<Callable> mCallable;
};

// A unit of work. BaseRef is a virtual base so that thread classes deriving
// from several counted interfaces share one count.
class Block : public virtual BaseRef {
public:
    // The result is ignored by callers.
    virtual int run() = 0;
    ~Block() override;
};

// A Block that runs one Function.
class FunBlock : public Block {
public:
    explicit FunBlock(const Function<void()>& function);
    ~FunBlock() override;
    int run() override;

private:
    Function<void()> mFunction;
};

// Secondary interface for side-channel requests between kit objects.
class AnyCall {
public:
    virtual ~AnyCall();
    // The base does nothing and answers 0.
    virtual int anyCall(int kind, void* in, void* out);
};

} // namespace yqbkit
} // namespace xq
} // namespace com
