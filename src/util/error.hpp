// ErrorChain: the error value of every fallible operation. A cause (an
// operating-system error, a drive's method status, a security-key error or a
// plain text) with context texts added on the way up.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kv {

class ErrorCause {
public:
    virtual ~ErrorCause() = default;
    virtual std::string message() const = 0;
    // The programmer-facing form (e.g. "OpalStatus(1)"); defaults to message().
    virtual std::string debug() const { return message(); }
};

class TextError final : public ErrorCause {
public:
    explicit TextError(std::string text) : text_(std::move(text)) {}
    std::string message() const override { return text_; }

private:
    std::string text_;
};

// An operating-system error code with the system's message for it.
class OsError final : public ErrorCause {
public:
    OsError(unsigned long code, std::string system_message)
        : code_(code), system_message_(std::move(system_message)) {}
    unsigned long code() const { return code_; }
    // "{message} (os error {code})"
    std::string message() const override;

private:
    unsigned long code_;
    std::string system_message_;
};

class ErrorChain {
public:
    explicit ErrorChain(std::shared_ptr<const ErrorCause> cause) : cause_(std::move(cause)) {}

    static ErrorChain text(std::string message) {
        return ErrorChain(std::make_shared<TextError>(std::move(message)));
    }
    template <class Cause, class... Args>
    static ErrorChain make(Args&&... args) {
        return ErrorChain(std::make_shared<Cause>(std::forward<Args>(args)...));
    }
    // The error of the calling thread's last failed operating-system call.
    static ErrorChain last_os_error();
    static ErrorChain os_error(unsigned long code);

    ErrorChain& add_context(std::string context) & {
        contexts_.push_back(std::move(context));
        return *this;
    }
    ErrorChain&& add_context(std::string context) && {
        contexts_.push_back(std::move(context));
        return std::move(*this);
    }

    // The contexts, outermost first, then the cause, joined by ": ".
    std::string full() const;
    // The outermost text alone: the last context added, or the cause.
    std::string message() const;
    // The cause's own text, without any context.
    std::string cause_message() const { return cause_->message(); }
    const ErrorCause& cause() const { return *cause_; }
    const std::vector<std::string>& contexts() const { return contexts_; }  // innermost first

    template <class T>
    const T* find() const { return dynamic_cast<const T*>(cause_.get()); }

private:
    std::shared_ptr<const ErrorCause> cause_;
    std::vector<std::string> contexts_;
};

template <class T>
using Result = std::expected<T, ErrorChain>;
using Status = Result<void>;

inline std::unexpected<ErrorChain> fail(ErrorChain e) { return std::unexpected(std::move(e)); }
inline std::unexpected<ErrorChain> fail(std::string text) {
    return std::unexpected(ErrorChain::text(std::move(text)));
}

// Adds a context to a failed result and passes a good one through.
template <class T>
Result<T> with_context(Result<T>&& r, std::string context) {
    if (!r) r.error().add_context(std::move(context));
    return std::move(r);
}

namespace detail {
template <class T>
T take_value(Result<T>&& r) { return std::move(*r); }
inline void take_value(Result<void>&&) {}
}  // namespace detail

}  // namespace kv

// Evaluates a Result; on error returns it from the enclosing function,
// otherwise yields the value (nothing for Result<void>).
#define TRY(...)                                                            \
    ({                                                                      \
        auto kv_try_result_ = (__VA_ARGS__);                                \
        if (!kv_try_result_.has_value())                                    \
            return std::unexpected(std::move(kv_try_result_).error());      \
        ::kv::detail::take_value(std::move(kv_try_result_));                \
    })

// As TRY, adding a context text to the error on the way out.
#define TRY_CONTEXT(context, ...)                                           \
    ({                                                                      \
        auto kv_try_result_ = (__VA_ARGS__);                                \
        if (!kv_try_result_.has_value())                                    \
            return std::unexpected(                                         \
                std::move(kv_try_result_).error().add_context(context));    \
        ::kv::detail::take_value(std::move(kv_try_result_));                \
    })
