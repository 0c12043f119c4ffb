// The project's check layer.
//
// A failed check writes glog's own text at FATAL level ("Check failed: <condition> "
// and, for the comparison forms, "(<a> vs. <b>) ") followed by whatever was streamed
// into it, and then throws a vantor::Failure carrying that same text on the failing
// thread. The process keeps running: the exception reaches the nearest handler,
// which for a whole run is the front end's.
//
// Include this header instead of <glog/logging.h>. It replaces glog's CHECK family
// and routes LOG(FATAL) through the same throwing path, so that no file ends up in
// glog's aborting fatal handler.
#pragma once

#include <glog/logging.h>

#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace vantor {

// The project's own exception: a std::exception whose what() is a message for the
// user. It derives from neither std::logic_error nor std::runtime_error, so the
// front end gives it the exit code of any other std::exception (-3). Failed checks
// throw it with their text; other failures that must say what failed (a damaged
// resource) throw it too.
class Failure : public std::exception {
public:
    explicit Failure(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// The text of the exception being handled: exceptionText() of a std::exception
// (core/exception_text.h), "unknown exception" for anything else. Call it inside a
// catch block only.
std::string currentExceptionText();

namespace detail {

// Collects a fatal message; its destructor logs it at FATAL level and throws.
class FatalMessage {
public:
    FatalMessage(const char* file, int line);
    FatalMessage(const char* file, int line, const std::string& prefix);
    FatalMessage(const FatalMessage&) = delete;
    FatalMessage& operator=(const FatalMessage&) = delete;
    ~FatalMessage() noexcept(false);

    std::ostream& stream() { return stream_; }

private:
    const char* file_;
    int line_;
    std::ostringstream stream_;
};

// Lets glog write a FATAL line without aborting; the check layer throws instead.
void keepGlogFromAbortingOnFatal();

template <typename T>
inline void writeCheckValue(std::ostream& os, const T& v) { os << v; }
inline void writeCheckValue(std::ostream& os, const char& v) { os << "'" << v << "'"; }
inline void writeCheckValue(std::ostream& os, const signed char& v) { os << static_cast<int>(v); }
inline void writeCheckValue(std::ostream& os, const unsigned char& v) { os << static_cast<unsigned>(v); }
inline void writeCheckValue(std::ostream& os, const std::nullptr_t&) { os << "nullptr"; }

// Builds "<expr> (<a> vs. <b>)", the text glog prints for a failed comparison.
template <typename A, typename B>
std::unique_ptr<std::string> makeCheckOpString(const A& a, const B& b, const char* expr) {
    std::ostringstream os;
    os << expr << " (";
    writeCheckValue(os, a);
    os << " vs. ";
    writeCheckValue(os, b);
    os << ")";
    return std::make_unique<std::string>(os.str());
}

#define VANTOR_DEFINE_CHECK_OP_IMPL(name, op)                                                  \
    template <typename A, typename B>                                                           \
    inline std::unique_ptr<std::string> check##name##Impl(const A& a, const B& b, const char* e) { \
        if (a op b) return nullptr;                                                             \
        return makeCheckOpString(a, b, e);                                                      \
    }

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
VANTOR_DEFINE_CHECK_OP_IMPL(EQ, ==)
VANTOR_DEFINE_CHECK_OP_IMPL(NE, !=)
VANTOR_DEFINE_CHECK_OP_IMPL(LE, <=)
VANTOR_DEFINE_CHECK_OP_IMPL(LT, <)
VANTOR_DEFINE_CHECK_OP_IMPL(GE, >=)
VANTOR_DEFINE_CHECK_OP_IMPL(GT, >)
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#undef VANTOR_DEFINE_CHECK_OP_IMPL

template <typename T>
T checkNotNull(const char* file, int line, const char* text, T&& value) {
    if (value == nullptr) {
        FatalMessage(file, line).stream() << text;
    }
    return std::forward<T>(value);
}

}  // namespace detail
}  // namespace vantor

#undef CHECK
#undef CHECK_EQ
#undef CHECK_NE
#undef CHECK_LE
#undef CHECK_LT
#undef CHECK_GE
#undef CHECK_GT
#undef CHECK_NOTNULL
#undef CHECK_STREQ
#undef CHECK_STRNE
#undef PCHECK
#undef COMPACT_GOOGLE_LOG_FATAL
#undef LOG_FATAL

// LOG(FATAL) << ...: logs at FATAL level and throws, like a failed check.
#define COMPACT_GOOGLE_LOG_FATAL ::vantor::detail::FatalMessage(__FILE__, __LINE__)
#define LOG_FATAL COMPACT_GOOGLE_LOG_FATAL

#define CHECK(condition) \
    while (!(condition)) ::vantor::detail::FatalMessage(__FILE__, __LINE__).stream() << "Check failed: " #condition " "

#define VANTOR_CHECK_OP(name, op, a, b)                                                              \
    while (std::unique_ptr<std::string> vantor_check_text_ =                                         \
               ::vantor::detail::check##name##Impl((a), (b), #a " " #op " " #b))                       \
    ::vantor::detail::FatalMessage(__FILE__, __LINE__, "Check failed: " + *vantor_check_text_ + " ").stream()

#define CHECK_EQ(a, b) VANTOR_CHECK_OP(EQ, ==, a, b)
#define CHECK_NE(a, b) VANTOR_CHECK_OP(NE, !=, a, b)
#define CHECK_LE(a, b) VANTOR_CHECK_OP(LE, <=, a, b)
#define CHECK_LT(a, b) VANTOR_CHECK_OP(LT, <, a, b)
#define CHECK_GE(a, b) VANTOR_CHECK_OP(GE, >=, a, b)
#define CHECK_GT(a, b) VANTOR_CHECK_OP(GT, >, a, b)

#define CHECK_NOTNULL(value) \
    ::vantor::detail::checkNotNull(__FILE__, __LINE__, "'" #value "' Must be non NULL", (value))
