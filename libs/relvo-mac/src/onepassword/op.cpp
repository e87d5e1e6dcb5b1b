#include "relvo_mac/onepassword/op.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>

#include "relvo_mac/onepassword/process.hpp"
#include "relvo_mac/onepassword/text.hpp"
#include "relvo_mac/trace/trace.hpp"

namespace relvo_mac::onepassword {

namespace {

using namespace std::chrono_literals;
using hardening::LockedSecret;

constexpr std::string_view kPrompt = "Enter the password";
constexpr std::string_view kSessionPrefix = "OP_SESSION_";
// Room for the session variable beyond the user id: "OP_SESSION_", "=", a
// token of up to 128 bytes and the NUL.
constexpr std::size_t kSessionRoom = 11 + 1 + 128 + 1;

io::Error env_too_large() { return io::Error::other("environment too large"); }

crypto::ByteView bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Appends one "NAME=value" string and its NUL to the block, or nothing when
// it does not fit.
bool append_env(LockedSecret& block, std::initializer_list<crypto::ByteView> parts) {
    std::size_t need = 1;
    for (auto p : parts) need += p.size();
    if (block.size() - block.len() < need) return false;
    auto out = block.buffer().subspan(block.len());
    std::size_t at = 0;
    for (auto p : parts) {
        std::copy(p.begin(), p.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        at += p.size();
    }
    out[at] = 0;
    block.set_len(block.len() + need);
    return true;
}

// posix_spawn's pointer array over the block's strings. The block stays
// untouched; the child only reads it.
std::vector<char*> pointers_over(const LockedSecret& block) {
    std::vector<char*> out;
    const auto bytes = block.as_bytes();
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == 0) {
            out.push_back(const_cast<char*>(reinterpret_cast<const char*>(bytes.data() + start)));
            start = i + 1;
        }
    out.push_back(nullptr);
    return out;
}

OpResult<LockedSecret> locked(std::size_t size) {
    auto buffer = LockedSecret::create(size);
    if (!buffer) return fail(io::Error::os(buffer.error()));
    return std::move(*buffer);
}

bool contains_prompt(const std::vector<std::uint8_t>& text) {
    return text.size() >= kPrompt.size() &&
           std::search(text.begin(), text.end(), kPrompt.begin(), kPrompt.end()) != text.end();
}

// Types the password and a line feed at the prompt, each in one write on
// the master made non-blocking: a terminal that cannot take a password at
// once is not waited for while the gate is held.
OpResult<void> type_password(int master, const LockedSecret& password) {
    const int flags = ::fcntl(master, F_GETFL);
    if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) < 0) return fail(io::Error::os(errno));
    const auto put = [master](crypto::ByteView bytes) -> OpResult<void> {
        const ssize_t n = ::write(master, bytes.data(), bytes.size());
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return fail(io::Error::os(errno));
        if (n != static_cast<ssize_t>(bytes.size())) return fail(OpError::timed_out(kSigningIn));
        return {};
    };
    static constexpr std::uint8_t kLineFeed = '\n';
    auto typed = put(password.as_bytes());
    if (typed) typed = put({&kLineFeed, 1});
    ::fcntl(master, F_SETFL, flags);
    return typed;
}

// The sign-in on a terminal of its own; its session token.
OpResult<LockedSecret> sign_in(const Op& op, const LockedSecret& password, Handoff& handoff, LockedSecret& out) {
    auto pty = Pty::open();
    if (!pty) return fail(pty.error());
    auto env = CEnv::create(kept_env());
    if (!env) return fail(env.error());
    const std::vector<std::string> args{"signin", "--raw", "--account", op.account};
    auto child = spawn_op(op.path, args, env->get(), TerminalStreams{pty->slave_name()});
    if (!child) return fail(child.error());
    trace::mark("op: sign-in started");
    const auto deadline = Clock::now() + op.timeout;

    // This side keeps its own descriptor of the terminal open, so what `op`
    // printed before it exited stays readable on the master until drained;
    // the run is over once `op` has been reaped and a read brings nothing.
    // A wait for output also ends when `op` exits, which closing its side
    // of the terminal doesn't signal.
    std::vector<std::uint8_t> prompt;
    bool given = false;
    for (;;) {
        if (!child->reaped())
            if (auto r = child->poll(); !r) return fail(r.error());
        const auto wait = child->reaped() ? 0ms : 50ms;
        ReadStep step = ReadStep::nothing();
        if (!given) {
            auto r = read_into_vec(pty->master(), prompt, kPromptCap, wait, child->exited());
            if (!r) return fail(r.error());
            step = *r;
            // The whole prompt text is searched each time: the prompt may
            // come in pieces.
            if (step.kind == ReadStep::Kind::Bytes && contains_prompt(prompt)) {
                trace::mark("op: sign-in prompt seen");
                const int master = pty->master();
                auto typed = handoff.hand_off(
                    password, [master](const LockedSecret& pw) { return type_password(master, pw); });
                if (!typed) return fail(typed.error());
                trace::mark("op: password typed");
                given = true;
            }
        } else {
            auto r = read_raw(pty->master(), out.buffer().subspan(out.len()), wait, child->exited());
            if (!r) return fail(r.error());
            step = *r;
            if (step.kind == ReadStep::Kind::Bytes) {
                out.set_len(out.len() + step.count);
                if (out.len() == out.size()) return fail(OpError::too_much_output());
            }
        }
        if (child->reaped() && step.kind != ReadStep::Kind::Bytes) {
            trace::mark("op: sign-in exited");
            auto ok = child->wait(deadline);
            if (!ok) return fail(ok.error());
            if (!given) return fail(OpError::sign_in(last_line(prompt)));
            if (!*ok) return fail(OpError::sign_in(error_line(out.as_bytes())));
            return token_from(out.as_bytes());
        }
        if (Clock::now() >= deadline) return fail(OpError::timed_out(kSigningIn));
    }
}

}  // namespace

std::pair<std::filesystem::path, std::vector<std::string>> Op::local(const relvo_core::action::Read& read) const {
    std::vector<std::string> args{"--account", account};
    for (auto& a : read.op_args()) args.push_back(std::move(a));
    return {path, std::move(args)};
}

OpResult<RunExit> Op::run(std::span<const std::string> args, const LockedSecret& env, LockedSecret& out,
                          std::string_view what) const {
    const auto envp = pointers_over(env);
    auto out_pipe = pipe();
    if (!out_pipe) return fail(out_pipe.error());
    auto err_pipe = pipe();
    if (!err_pipe) return fail(err_pipe.error());
    auto child = spawn_op(path, args, envp.data(), PipeStreams{out_pipe->second.get(), err_pipe->second.get()});
    if (!child) return fail(child.error());
    if (trace::on()) trace::mark("op: " + std::string(what) + " started");
    // Only the child holds the write ends now, so its exit (and that of
    // anything it left holding them) ends both streams.
    out_pipe->second.reset();
    err_pipe->second.reset();
    io::OwnedFd out_r = std::move(out_pipe->first);
    io::OwnedFd err_r = std::move(err_pipe->first);
    const auto deadline = Clock::now() + timeout;

    std::vector<std::uint8_t> errors;
    while (out_r.valid() || err_r.valid()) {
        if (Clock::now() >= deadline) return fail(OpError::timed_out(what));
        if (out_r.valid()) {
            auto step = read_raw(out_r.get(), out.buffer().subspan(out.len()), 50ms);
            if (!step) return fail(step.error());
            if (step->kind == ReadStep::Kind::Bytes)
                out.set_len(out.len() + step->count);
            else if (step->kind == ReadStep::Kind::End)
                out_r.reset();
        }
        if (out.len() == out.size()) return fail(OpError::too_much_output());
        if (err_r.valid()) {
            auto step = read_into_vec(err_r.get(), errors, kErrorOutputCap, out_r.valid() ? 0ms : 50ms);
            if (!step) return fail(step.error());
            if (step->kind == ReadStep::Kind::End) err_r.reset();
        }
    }
    if (trace::on()) trace::mark("op: " + std::string(what) + ", output ended");
    auto ok = child->wait(deadline);
    if (!ok) return fail(ok.error());
    if (trace::on()) trace::mark("op: " + std::string(what) + ", reaped");
    if (*ok) return RunExit{true, {}};
    return RunExit{false, std::move(errors)};
}

OpResult<LockedSecret> Op::read(const LockedSecret& password, const relvo_core::action::Read& read,
                                Handoff& handoff) const {
    auto env = locked(kEnvBlockSize);
    if (!env) return fail(env.error());
    for (const auto& p : kept_env())
        if (!append_env(*env, {bytes_of(p.name), bytes_of("="), bytes_of(p.value)})) return fail(env_too_large());
    // Checked before anything runs: a session variable that would not fit
    // later would leave a signed-in session that no read uses.
    if (env->size() - env->len() < user.size() + kSessionRoom) return fail(env_too_large());

    auto signin_out = locked(kSignInOutputSize);
    if (!signin_out) return fail(signin_out.error());
    auto read_out = locked(kReadOutputSize);
    if (!read_out) return fail(read_out.error());
    auto signout_out = locked(kSignOutOutputSize);
    if (!signout_out) return fail(signout_out.error());

    const auto read_args = local(read).second;
    const std::vector<std::string> signout_args{"signout", "--account", account};

    {
        auto token = sign_in(*this, password, handoff, *signin_out);
        *signin_out = LockedSecret{};
        if (!token) return fail(token.error());
        if (!append_env(*env, {bytes_of(kSessionPrefix), bytes_of(user), bytes_of("="), token->as_bytes()}))
            return fail(env_too_large());
    }

    auto result = run(read_args, *env, *read_out, kReading);
    // Whatever the read did, the session it had ends here. How the sign-out
    // went is no part of the answer.
    (void)run(signout_args, *env, *signout_out, kSigningOut);
    if (!result) return fail(result.error());
    if (!result->success) return fail(OpError::read(last_line(result->error_output)));
    return std::move(*read_out);
}

}  // namespace relvo_mac::onepassword
