#pragma once
// The container natives called directly on objects of their classes: a fixture
// that makes /Vector, /List and /Map objects and calls natives with argument
// cells, reading back the result and the raised exception.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "classlib/list.h"
#include "classlib/map.h"
#include "classlib/vector.h"
#include "native_test_support.h"
#include "vm/class.h"
#include "vm/value.h"

#include "bound_natives.h"

namespace containertest {

using Native = void (*)(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);

// An argument cell for a call; owns what it holds.
struct Arg {
    vm::Value cell;

    Arg() = default;
    Arg(const Arg&) = delete;
    ~Arg() { cell.clear(); }
};

class ContainerTest : public classlibtest::NativeTest {
protected:
    void TearDown() override {
        for (vm::Value& v : held_) {
            v.clear();
        }
        held_.clear();
        NativeTest::TearDown();
    }

    // A new instance of the built-in class, no constructor run.
    void make(const char* path, vm::Value& out) {
        vm::Class* cls = machine.findClassByName(path, std::strlen(path));
        ASSERT_NE(cls, nullptr) << path;
        ASSERT_TRUE(cls->newInstance(ctx, &out));
    }
    void makeVector(vm::Value& out) {
        make("/Vector", out);
        vm::Value r;
        classlib::vectorConstruct(ctx, &out, nullptr, 0, &r);
        r.clear();
    }
    void makeList(vm::Value& out) {
        make("/List", out);
        vm::Value r;
        classlib::listConstruct(ctx, &out, nullptr, 0, &r);
        r.clear();
    }
    // A map whose constructor received the four method indices as the image
    // pushes them: greater, less, equality, the unused one.
    void makeMap(vm::Value& out, int32_t less = 0, int32_t greater = 0, int32_t equal = 0) {
        make("/Map", out);
        int32_t hidden[] = {greater, less, equal, 0};
        for (int32_t h : hidden) {
            vm::Value cell;
            cell.setInt(h);
            ASSERT_TRUE(ctx->pushLocal(cell));
        }
        vm::Value r;
        classlib::mapConstruct(ctx, &out, nullptr, 0, &r);
        r.clear();
    }

    // Calls the native with the given argument cells (copied in order); the
    // result is the R0 cell afterwards, and raised() the pending exception.
    void call(Native native, vm::Value& self, std::initializer_list<vm::Value*> args,
              vm::Value& result) {
        vm::Value cells[4];
        int32_t n = 0;
        for (vm::Value* a : args) {
            cells[n++].assign(*a);
        }
        native(ctx, &self, cells, n, &result);
        for (vm::Value& c : cells) {
            c.clear();
        }
    }
    // The same, dropping the result; answers the raised exception ("" for none).
    std::string run(Native native, vm::Value& self, std::initializer_list<vm::Value*> args = {}) {
        vm::Value result;
        call(native, self, args, result);
        result.clear();
        return takeRaised();
    }
    int64_t intResult(Native native, vm::Value& self, std::initializer_list<vm::Value*> args = {}) {
        vm::Value result;
        call(native, self, args, result);
        int64_t v = result.typeCode() == vm::TYPE_INT ? result.rawInt() : INT64_MIN;
        result.clear();
        return v;
    }

    vm::Value& intCell(int32_t v) {
        vm::Value& c = hold();
        c.setInt(v);
        return c;
    }
    vm::Value& longCell(int64_t v) {
        vm::Value& c = hold();
        c.setLong(v);
        return c;
    }
    vm::Value& doubleCell(double v) {
        vm::Value& c = hold();
        c.setDouble(v);
        return c;
    }
    vm::Value& boolCell(bool v) {
        vm::Value& c = hold();
        c.setBool(v);
        return c;
    }
    vm::Value& textCell(const std::string& s) {
        vm::Value& c = hold();
        EXPECT_TRUE(c.setString(ctx, s.data(), s.size()));
        return c;
    }
    vm::Value& nullCell() { return hold(); }

    template <typename T>
    T* peer(vm::Value& self, int64_t field) {
        return static_cast<T*>(classlib::peerIn(&self, field));
    }

private:
    vm::Value& hold() {
        held_.emplace_back();
        return held_.back();
    }
    std::deque<vm::Value> held_;
};

}  // namespace containertest
