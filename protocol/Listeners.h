// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// A listener's registration. Destroying it, or reset(), unsubscribes; it may outlive the
// list it came from. Move-only.
class subscription {
public:
    subscription() = default;
    explicit subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    subscription(subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    subscription& operator=(subscription&& other) noexcept
    {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    subscription(const subscription&) = delete;
    subscription& operator=(const subscription&) = delete;
    ~subscription() { reset(); }

    void reset()
    {
        if (auto c = std::exchange(cancel_, nullptr))
            c();
    }
    explicit operator bool() const { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

// Any number of listeners, called in the order they subscribed. Single-threaded, like
// the engine; a listener may unsubscribe itself or any other, or subscribe a new one,
// while it is being called: one that has gone is not called again, one that came is
// called from the next notify on.
template <class... Args>
class listener_list {
public:
    using listener = std::function<void(Args...)>;

    listener_list() = default;
    listener_list(const listener_list&) = delete;
    listener_list& operator=(const listener_list&) = delete;
    ~listener_list()
    {
        // Subscriptions still held find nothing to cancel.
        for (const auto& e : st->entries)
            e->active = false;
    }

    [[nodiscard]] subscription subscribe(listener f)
    {
        auto e = std::make_shared<entry>(entry{std::move(f), true});
        st->entries.push_back(e);
        std::weak_ptr<state> ws = st;
        std::weak_ptr<entry> we = e;
        return subscription([ws, we] {
            auto s = ws.lock();
            auto en = we.lock();
            if (!s || !en || !en->active)
                return;
            en->active = false;
            if (s->depth == 0)
                s->purge();
            else
                s->dirty = true;
        });
    }

    bool empty() const
    {
        for (const auto& e : st->entries)
            if (e->active)
                return false;
        return true;
    }

    void notify(Args... args) const
    {
        const std::shared_ptr<state> s = st;
        depth_guard guard(*s);
        const std::size_t n = s->entries.size();
        for (std::size_t i = 0; i < n && i < s->entries.size(); ++i) {
            // Held here, a listener removed during its own call stays alive until it returns.
            const std::shared_ptr<entry> e = s->entries[i];
            if (e->active)
                e->fn(args...);
        }
    }

private:
    struct entry {
        listener fn;
        bool active;
    };
    struct state {
        std::vector<std::shared_ptr<entry>> entries;
        int depth = 0;
        bool dirty = false;
        void purge()
        {
            std::erase_if(entries, [](const std::shared_ptr<entry>& e) { return !e->active; });
            dirty = false;
        }
    };
    struct depth_guard {
        explicit depth_guard(state& of) : s(of) { ++s.depth; }
        ~depth_guard()
        {
            if (--s.depth == 0 && s.dirty)
                s.purge();
        }
        depth_guard(const depth_guard&) = delete;
        depth_guard& operator=(const depth_guard&) = delete;
        state& s;
    };

    std::shared_ptr<state> st = std::make_shared<state>();
};
