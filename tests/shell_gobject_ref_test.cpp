// The GTK layer's ownership helpers on plain GLib objects: a held object goes exactly when its
// last holder does, and a handler's data is freed with the handler whether or not it ever ran
// (a dialog closed without an answer must not keep its call).
#include "shell/gtk/gobject_ref.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

using shell::gtk::connect_owned;
using shell::gtk::GRef;

// Watches an object's finalisation.
struct Watched {
    GSimpleAction* object = G_SIMPLE_ACTION(g_simple_action_new("a", nullptr));
    gpointer alive = object;
    Watched() { g_object_add_weak_pointer(G_OBJECT(object), &alive); }
};

TEST(GRef, ReleasesItsReferenceOnceWhereverItMoves) {
    Watched w;
    {
        auto held = GRef<GSimpleAction>::adopt(w.object);
        GRef<GSimpleAction> moved = std::move(held);
        EXPECT_FALSE(held);
        GRef<GSimpleAction> assigned;
        assigned = std::move(moved);
        auto& same = assigned;
        assigned = std::move(same);  // moving onto itself keeps the reference
        EXPECT_EQ(assigned.get(), w.object);
        EXPECT_NE(w.alive, nullptr);
    }
    EXPECT_EQ(w.alive, nullptr);
}

TEST(GRef, RefKeepsAnObjectOthersOwn) {
    Watched w;
    auto extra = GRef<GSimpleAction>::ref(w.object);
    g_object_unref(w.object);  // the owner lets go
    EXPECT_NE(w.alive, nullptr);
    auto given = extra.release();
    EXPECT_FALSE(extra);
    EXPECT_NE(w.alive, nullptr);
    g_object_unref(given);
    EXPECT_EQ(w.alive, nullptr);
}

struct Data {
    Data(int* f, int* r) : freed(f), ran(r) {}
    Data(const Data&) = delete;
    ~Data() { ++*freed; }
    int* freed;
    int* ran;
};

void on_activate(GSimpleAction*, GVariant*, gpointer data) { ++*static_cast<Data*>(data)->ran; }

TEST(ConnectOwned, FreesTheDataWithTheHandlerWhetherOrNotItRan) {
    struct Case {
        const char* name;
        int activations;
        bool disconnect_first;
    };
    const Case cases[] = {
        {"never fired, object finalised", 0, false},
        {"fired, then finalised", 2, false},
        {"disconnected before the object goes", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int freed = 0, ran = 0;
        auto action = GRef<GSimpleAction>::adopt(G_SIMPLE_ACTION(g_simple_action_new("a", nullptr)));
        const gulong id =
            connect_owned(action.get(), "activate", G_CALLBACK(on_activate), std::make_unique<Data>(&freed, &ran));
        for (int i = 0; i < c.activations; ++i) g_action_activate(G_ACTION(action.get()), nullptr);
        EXPECT_EQ(ran, c.activations);
        EXPECT_EQ(freed, 0);
        if (c.disconnect_first) {
            g_signal_handler_disconnect(action.get(), id);
            EXPECT_EQ(freed, 1);
        }
        action.reset();
        EXPECT_EQ(freed, 1);
    }
}

}  // namespace
