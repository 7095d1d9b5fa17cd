// TComponent: ownership and design state.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/vcl/vcl.h"

namespace {

class TRecorded : public TComponent {
public:
    TRecorded(TComponent* owner, std::string name, std::vector<std::string>& log)
        : TComponent(owner), FName(std::move(name)), FLog(log) {}
    ~TRecorded() override { FLog.push_back(FName); }

private:
    std::string FName;
    std::vector<std::string>& FLog;
};

TEST(TComponent, OwnerDestroysWhatItOwnsOnce) {
    std::vector<std::string> destroyed;
    auto* owner = new TRecorded(nullptr, "owner", destroyed);
    auto* a = new TRecorded(owner, "a", destroyed);
    auto* b = new TRecorded(owner, "b", destroyed);
    new TRecorded(a, "a1", destroyed);
    new TRecorded(owner, "c", destroyed);
    EXPECT_EQ(a->Owner(), owner);
    EXPECT_EQ(owner->Owner(), nullptr);

    delete b;  // removed from its owner, which must not destroy it again
    EXPECT_EQ(destroyed, std::vector<std::string>{"b"});

    delete owner;
    // The owner's own part goes first, then its components, the last first.
    EXPECT_EQ(destroyed, (std::vector<std::string>{"b", "owner", "c", "a", "a1"}));
}

TEST(TComponent, NotInDesignStateInTheProgram) {
    TComponent component(nullptr);
    EXPECT_FALSE(component.Designing());
}

}  // namespace
