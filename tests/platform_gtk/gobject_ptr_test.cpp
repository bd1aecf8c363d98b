// Owning handles of GTK-side objects give their reference back on the main thread, wherever the
// handle goes.

#include "platform/gtk/gobject_ptr.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace velmara::gtk {
namespace {

// Notes when, and on which thread, an object was finalised.
struct Finalised {
    bool done = false;
    std::thread::id thread;
};

GObjectPtr<GObject> watched_object(Finalised& finalised) {
    auto object = GObjectPtr<GObject>::adopt(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
    g_object_weak_ref(
        object.get(),
        [](gpointer data, GObject*) {
            auto* seen = static_cast<Finalised*>(data);
            seen->done = true;
            seen->thread = std::this_thread::get_id();
        },
        &finalised);
    return object;
}

// Runs what the default main context has ready, a bounded number of times, or until the object
// goes.
void run_main_loop(const Finalised* until = nullptr) {
    for (int i = 0; i < 1000 && !(until && until->done); ++i)
        if (!g_main_context_iteration(nullptr, FALSE) && !until)
            return;
}

class ObjectHandle : public ::testing::Test {
  protected:
    void SetUp() override {
        mark_main_thread();
        // Nothing left over from another test may run in this one's loop.
        run_main_loop();
    }
};

TEST_F(ObjectHandle, DroppedOnTheMainThreadGoesAtOnce) {
    Finalised finalised;
    auto object = watched_object(finalised);
    auto copy = object;
    object.reset();
    EXPECT_FALSE(finalised.done) << "the copy holds a reference of its own";
    copy.reset();
    EXPECT_TRUE(finalised.done);
    EXPECT_EQ(finalised.thread, std::this_thread::get_id());
}

TEST_F(ObjectHandle, DroppedOnAWorkerGoesOnTheMainLoop) {
    struct Case {
        const char* name;
        void (*drop)(GObjectPtr<GObject>&);
    } cases[] = {
        {"destroyed", [](GObjectPtr<GObject>& object) { auto gone = std::move(object); }},
        {"reset", [](GObjectPtr<GObject>& object) { object.reset(); }},
        {"assigned over", [](GObjectPtr<GObject>& object) { object = GObjectPtr<GObject>(); }},
    };
    for (const auto& c : cases) {
        Finalised finalised;
        auto object = watched_object(finalised);
        std::thread([&] { c.drop(object); }).join();
        EXPECT_FALSE(object) << c.name;
        EXPECT_FALSE(finalised.done) << c.name << ": finalised on the worker";
        run_main_loop(&finalised);
        EXPECT_TRUE(finalised.done) << c.name << ": never finalised";
        EXPECT_EQ(finalised.thread, std::this_thread::get_id()) << c.name;
    }
}

TEST_F(ObjectHandle, AWorkersCopyLeavesTheObjectToItsOtherOwners) {
    Finalised finalised;
    auto object = watched_object(finalised);
    std::thread([copy = object]() mutable { copy.reset(); }).join();
    // The worker's reference comes back on the loop; the object stays while this one holds it.
    run_main_loop();
    EXPECT_FALSE(finalised.done);
    EXPECT_EQ(G_OBJECT(object.get())->ref_count, 1u);
    object.reset();
    EXPECT_TRUE(finalised.done);
}

} // namespace
} // namespace velmara::gtk
