/*
 * Performs the state machine's actions against the helper and the reader launcher, and keeps the
 * shown read up to date. A view goes through take_view() to the machine; a registration draws a
 * token and sends it to the helper, an open hands that same token to the launcher, and the
 * reader's end or a missed bind limit goes back to the machine. Delayed callbacks hold weak
 * pointers and compare the generation, receipt or launch number they captured before they change
 * the current state.
 */
#include "brevant_app/local/local_reads.hpp"

#include <algorithm>

#include "crypto/random.hpp"

namespace brevant_app::local {

namespace {

// The helper's receipts are 16 bytes; a frame of another shape would end
// the app's standing with it, so such a receipt is never sent.
std::optional<crypto::ByteArray<16>> receipt_bytes(std::string_view hex) { return crypto::array_from_hex<16>(hex); }

}  // namespace

LocalReads::LocalReads(loop::Loop& loop, ReaderLauncher& launcher, Send send, Draw draw)
    : loop_(loop), launcher_(launcher), send_(std::move(send)), draw_(std::move(draw)) {}

std::shared_ptr<LocalReads> LocalReads::create(loop::Loop& loop, ReaderLauncher& launcher, Send send, Draw draw) {
    return std::shared_ptr<LocalReads>(new LocalReads(loop, launcher, std::move(send), std::move(draw)));
}

LocalReads::Draw LocalReads::os_draw() {
    return []() -> std::optional<Token> {
        Token token;
        crypto::os_random().fill(token.span());
        return token;
    };
}

// A null view counts as no read: the machine then does nothing, so a running reader isn't stopped
// here. The machine steps first because refresh_shown() compares its receipt and launch state with
// latest_.
void LocalReads::take_view(const view::GroupView* view) {
    latest_ = view != nullptr ? view->local : std::nullopt;
    perform(machine_.step(latest_));
    refresh_shown();
}

void LocalReads::reset() {
    // Callbacks that captured the old generation now find a mismatch; a reader still being
    // launched is ended when it reaches reader_started().
    ++generation_;
    force_quit();
    reader_.reset();
    machine_ = LocalReadMachine{};
    drop_secrets();
    latest_.reset();
    set_shown(std::nullopt);
}

void LocalReads::drop_secrets() {
    // Each token is wiped as it goes: some may still open a read at the
    // helper.
    secrets_.clear();
}

void LocalReads::force_quit() {
    if (reader_) reader_->force_terminate();
}

void LocalReads::perform(const LocalReadMachine::Actions& actions) {
    for (const auto& action : actions) {
        if (const auto* r = std::get_if<LocalReadMachine::Register>(&action)) {
            auto token = draw_();
            if (!token) continue;
            const auto receipt = receipt_bytes(r->receipt);
            if (!receipt) continue;
            // One token per number: Open takes the first match, so an older token left here would
            // be used instead of the one just sent.
            std::erase_if(secrets_, [&](const auto& kept) { return kept.first == r->number; });
            secrets_.emplace_back(r->number, std::move(*token));
            crypto::Bytes number;
            crypto::append_u32_be(number, r->number);
            const crypto::ByteView parts[] = {*receipt, number, secrets_.back().second.view()};
            send_(Kind::launch, parts);
        } else if (const auto* o = std::get_if<LocalReadMachine::Open>(&action)) {
            const auto kept = std::ranges::find(secrets_, o->number, &std::pair<std::uint32_t, Token>::first);
            if (kept == secrets_.end()) continue;
            // The token leaves secrets_ before the launch, so a second Open with this number finds
            // none and starts nothing.
            Token token = std::move(kept->second);
            secrets_.erase(kept);
            launch_reader(o->number, std::move(token));
        } else if (const auto* d = std::get_if<LocalReadMachine::Done>(&action)) {
            drop_secrets();
            if (const auto receipt = receipt_bytes(d->receipt)) {
                const crypto::ByteView parts[] = {*receipt};
                send_(Kind::done, parts);
            }
        } else if (std::holds_alternative<LocalReadMachine::StopSoon>(action)) {
            if (!machine_.receipt || !machine_.running) continue;
            // Receipt and number are captured now and compared after the delay, so a reader
            // started since for another read is left alone.
            loop_.after(kStopDelay, [weak = weak_from_this(), receipt = *machine_.receipt,
                                     number = *machine_.running] {
                const auto self = weak.lock();
                if (!self) return;
                const auto& m = self->machine_;
                if (m.receipt == receipt && m.running == number && !m.finished) self->force_quit();
            });
        } else {
            force_quit();
        }
    }
}

void LocalReads::launch_reader(std::uint32_t number, Token token) {
    launcher_.launch(std::move(token),
                     [weak = weak_from_this(), generation = generation_, number](std::shared_ptr<RunningReader> reader) {
                         const auto self = weak.lock();
                         if (!self) {
                             if (reader) reader->force_terminate();
                             return;
                         }
                         self->reader_started(generation, number, std::move(reader));
                     });
}

void LocalReads::reader_started(std::uint64_t generation, std::uint32_t number,
                                std::shared_ptr<RunningReader> reader) {
    if (generation_ != generation) {
        // Started for a connection that is gone: nothing of it may run on.
        if (reader) reader->force_terminate();
        return;
    }
    // A failed launch counts as a reader that ended: the machine registers another launch or
    // finishes.
    if (!reader) {
        perform(machine_.reader_ended());
        return;
    }
    reader_ = std::move(reader);
    // The raw pointer tells this reader's end from that of a later one in the same generation; it
    // is compared and never dereferenced.
    reader_->watch([weak = weak_from_this(), generation, started = reader_.get()] {
        const auto self = weak.lock();
        if (!self || self->generation_ != generation || self->reader_.get() != started) return;
        // The reader may go with this: nothing of it is used below.
        self->reader_.reset();
        self->perform(self->machine_.reader_ended());
        self->refresh_shown();
    });
    if (!machine_.receipt) return;
    // The limit runs from the reader's start. The machine forces an end only if this number is
    // still running unbound, so the timer of launch 1 does nothing to launch 2.
    loop_.after(kBindLimit, [weak = weak_from_this(), generation, receipt = *machine_.receipt, number] {
        const auto self = weak.lock();
        if (!self || self->generation_ != generation) return;
        self->perform(self->machine_.bind_timed_out(receipt, number));
    });
}

void LocalReads::set_shown(std::optional<Shown> shown) {
    // An equal value stops here, so showing() hears only of changes.
    if (shown == shown_) return;
    shown_ = std::move(shown);
    showing(shown_);
}

void LocalReads::refresh_shown() {
    const bool under_way = latest_ && (machine_.registering || machine_.running) && machine_.receipt == latest_->receipt;
    if (!under_way) {
        // A read shown as over stays for the prompt watch or the lifetime timer to remove; one not
        // yet over goes at once.
        if (!shown_ || !shown_->over) set_shown(std::nullopt);
        return;
    }
    // A lifetime timer starts only for a receipt not already shown, so repeated views neither add
    // one nor extend it.
    if (!shown_ || shown_->read.receipt != latest_->receipt) {
        loop_.after(kShownLifetime, [weak = weak_from_this(), receipt = latest_->receipt] {
            const auto self = weak.lock();
            if (self && self->shown_ && self->shown_->read.receipt == receipt) self->set_shown(std::nullopt);
        });
    }
    const bool settled = latest_->settled;
    const std::string receipt = latest_->receipt;
    set_shown(Shown{*latest_, settled});
    if (settled) watch_prompt(receipt);
}

void LocalReads::watch_prompt(const std::string& receipt) {
    // Without this check each further settled view would start another chain of ticks for the same
    // receipt.
    if (watching_prompt_ == receipt) return;
    watching_prompt_ = receipt;
    loop_.post([weak = weak_from_this(), receipt] {
        if (const auto self = weak.lock()) self->prompt_tick(receipt);
    });
}

// One turn of the prompt watch: while the read is shown, look again a
// second later; once the prompt is gone, the read goes too.
void LocalReads::prompt_tick(const std::string& receipt) {
    const auto end = [&] {
        // A watch for a newer receipt may have taken over by now; its mark must stay.
        if (watching_prompt_ == receipt) watching_prompt_.reset();
    };
    if (!shown_ || shown_->read.receipt != receipt) return end();
    loop_.after(kPromptPoll, [weak = weak_from_this(), receipt] {
        const auto self = weak.lock();
        if (!self) return;
        if (self->launcher_.prompt_showing()) return self->prompt_tick(receipt);
        if (self->shown_ && self->shown_->read.receipt == receipt) self->set_shown(std::nullopt);
        if (self->watching_prompt_ == receipt) self->watching_prompt_.reset();
    });
}

}  // namespace brevant_app::local
