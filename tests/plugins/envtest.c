/*
 * A plug-in that drives every operation of the callback interface against the
 * classes of tests/scripts/plugins/envtest.tasm.in. Built twice from this file:
 * ENVTEST_NAME "A" is the image's start-up library, "B" the library a class loads
 * through /Library/loadLibrary. Every check function returns the number of its
 * failed checks and names each on standard error.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "tmvenv.h"

#ifndef ENVTEST_NAME
#define ENVTEST_NAME "A"
#endif
/* The exported functions carry the copy's prefix (envA..., envB...), so that an
   image can declare both copies' functions side by side. */
#ifndef ENVTEST_PREFIX
#define ENVTEST_PREFIX envA
#endif
/* The detour through ENV_NAME lets ENVTEST_PREFIX expand before the paste: ENV(Ping) becomes
   envAPing. Pasting directly in ENV would yield ENVTEST_PREFIXPing. */
#define ENV_JOIN(a, b) a##b
#define ENV_NAME(a, b) ENV_JOIN(a, b)
#define ENV(name) ENV_NAME(ENVTEST_PREFIX, name)

/* The plug-in's own copy of the interface, cloned by the first TMVMain and given back by the last
   TMVExit. The check functions need it, so they may only run between those two. */
static TmvEnv* env_;
/* Set together with env_ but not cleared at the last exit, because attachedThread still calls
   through it after the exit hooks have run. */
static const TmvEnvTable* T;
/* TMVMain calls not yet matched by a TMVExit. With two starts the hooks print main 1, main 2, exit
   2, exit 1. */
static int mainCalls;

/* Returns 0 or 1 so that CHECK can add the result to a running count. Slot -1 marks a check that
   belongs to no table slot. */
static int check(int ok, int slot, const char* what) {
    if (!ok) {
        fprintf(stderr, "envtest %s: slot %d: %s\n", ENVTEST_NAME, slot, what);
        fflush(stderr);
    }
    return ok ? 0 : 1;
}
/* Needs a local int named failures in the calling function. The condition is evaluated once, and
   its source text is what gets printed when it fails. */
#define CHECK(slot, condition) failures += check((condition) ? 1 : 0, slot, #condition)

/* Methods are looked up by full signature: return type, @, class path, method name, parameter
   types. */
static const char* SUB = "/int@/envtest/Base/sub(/int,/int)";
static const char* GET = "/int@/envtest/Base/get()";
static const char* TWICE = "/int@/envtest/Base/twice(/int)";

/* A Value on the plug-in's stack goes back to null through a setter, which
   releases what it held. */
static void clearLocal(TmvValue* v) {
    T->setInt(env_, v, 0);
}

#ifndef ENVTEST_NO_MAIN
/* The start hook. Only the first call clones the interface; later ones just raise mainCalls. The
   copy is taken because the exported functions run after the hook has returned and have no env
   parameter of their own. */
TMV_EXPORT void TMVMain(TmvEnv* env, int32_t reason) {
    int failures = 0;
    /* 7 is neither answer, so the check below also proves that attachCurrentThread wrote the flag. */
    uint8_t isNew = 7;
    ++mainCalls;
    fprintf(stdout, "envtest %s main %d\n", ENVTEST_NAME, mainCalls);
    fflush(stdout);
    CHECK(-1, reason == 1);
    if (env_ == NULL) {
        env_ = env->table->cloneEnv(env);
        T = env->table;
        CHECK(0, env_ != NULL && env_ != env && env_->context == env->context);
    }
    /* Inside a hook the thread's Context is the hook's, whether or not it is
       listed yet. */
    CHECK(14, env->table->attachCurrentThread(env, &isNew) == env->context && isNew == 0);
    /* The hook returns nothing, so standard error is the only way out for the count. */
    if (failures != 0) {
        fprintf(stderr, "envtest %s: TMVMain failed\n", ENVTEST_NAME);
    }
}

#endif

/* Built with ENVTEST_NO_MAIN the library has this hook alone, which must never be
   listed as an exit hook. */
static pthread_mutex_t stepLock = PTHREAD_MUTEX_INITIALIZER;
/* Signals changes of step; both step and the waits on it are guarded by stepLock. */
static pthread_cond_t stepChanged = PTHREAD_COND_INITIALIZER;
/* 1 once the plug-in thread is attached, 2 once the last exit hook has run. */
static int step;

/* Changes step under the lock, so a waiter cannot test the old value and then sleep through the
   broadcast. */
static void setStep(int value) {
    pthread_mutex_lock(&stepLock);
    step = value;
    pthread_cond_broadcast(&stepChanged);
    pthread_mutex_unlock(&stepLock);
}

/* Waits at most ten seconds for the step; whether it came. */
static int waitStep(int wanted) {
    struct timespec until;
    int ok = 1;
    /* pthread_cond_timedwait takes an absolute time, by default on the realtime clock. One
       deadline computed up front keeps the limit at ten seconds however often the loop wakes. */
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    pthread_mutex_lock(&stepLock);
    /* Looks for at least the wanted step, so waiting for 1 also succeeds when step is already 2.
       The loop covers wake-ups without a change. */
    while (step < wanted && ok) {
        ok = pthread_cond_timedwait(&stepChanged, &stepLock, &until) == 0;
    }
    /* The step decides, not the wait's result: it may have been set just as the time ran out. */
    ok = step >= wanted;
    pthread_mutex_unlock(&stepLock);
    return ok;
}

/* The counterpart of TMVMain. The last call first lets the plug-in thread go on, then gives back
   env_; that thread works on threadEnv, so the release does not pull the interface from under it. */
TMV_EXPORT void TMVExit(TmvEnv* env) {
    fprintf(stdout, "envtest %s exit %d\n", ENVTEST_NAME, mainCalls);
    fflush(stdout);
    if (mainCalls == 1) {
        setStep(2);
    }
    if (--mainCalls == 0 && env_ != NULL) {
        env->table->releaseEnv(env, env_);
        /* Back to NULL, so that a further TMVMain would clone a fresh copy. */
        env_ = NULL;
    }
}

/* One function under several names, so that an image can declare it in
   several library records of the same file. */
TMV_EXPORT int32_t ENV(Ping)(void) {
    /* Each of the four returns its own number, which tells a caller which name was really bound. */
    return 1;
}
TMV_EXPORT int32_t ENV(Ping2)(void) {
    return 2;
}
TMV_EXPORT int32_t ENV(Ping3)(void) {
    return 3;
}
TMV_EXPORT int32_t ENV(Ping4)(void) {
    return 4;
}

/* Slots 2 to 12, 17 and 66 to 71. */
TMV_EXPORT int32_t ENV(Lookups)(TmvValue* baseInstance, TmvValue* derivedInstance) {
    int failures = 0;
    int32_t base = T->findClass(env_, "/envtest/Base");
    int32_t derived = T->findClass(env_, "/envtest/Derived");
    int32_t string = T->findClass(env_, "/String");
    CHECK(2, base >= 0 && derived >= 0 && string >= 0 && base != derived);
    CHECK(2, T->findClass(env_, "/envtest/Nothing") == -1);

    TmvValue* stringClass = T->getClass(env_, string);
    CHECK(3, stringClass != NULL);
    CHECK(66, T->isObject(env_, stringClass));
    CHECK(69, T->getValueType(env_, stringClass) == TMV_TYPE_OBJECT);
    T->freeValue(env_, stringClass);
    CHECK(3, T->getClass(env_, -1) == NULL);
    /* Steps upwards from Derived's index until getClass answers NULL, which finds the last class.
       Each probe is a Value to free, and the bound of 100000 ends the loop if NULL never comes. */
    int32_t last = derived;
    TmvValue* probe;
    while (last < 100000 && (probe = T->getClass(env_, last + 1)) != NULL) {
        T->freeValue(env_, probe);
        ++last;
    }
    /* Fails if the loop stopped at the bound instead of at a real end. */
    CHECK(3, last < 100000 && T->getClass(env_, last + 1) == NULL);

    TmvValue* baseClass = T->getClass(env_, base);
    TmvValue* derivedClass = T->getClass(env_, derived);
    int32_t sub = T->getMethodSlot(env_, SUB);
    CHECK(4, sub == 0);
    CHECK(10, T->getMethodSlot2(env_, SUB) == sub);
    CHECK(4, T->getMethodSlot(env_, GET) == 1);
    /* Static methods are numbered apart from instance methods: twice has slot 0 in the static
       table just as sub has slot 0 in the other. A slot alone therefore does not say which table
       it belongs to. */
    CHECK(4, T->getMethodSlot(env_, TWICE) == 0);
    CHECK(4, T->getMethodSlot(env_, "/int@/envtest/Base/none()") == -1);

    /* The reference for the lookups below: other routes to Base's sub must give this same pointer. */
    const void* subEntry = T->getMethod(env_, baseClass, sub);
    CHECK(5, subEntry != NULL);
    CHECK(5, T->getMethod(env_, baseInstance, sub) == subEntry);
    /* Asks only for some entry. That Base's own version can be reached from a derived instance is
       checked through getMethodOf. */
    CHECK(5, T->getMethod(env_, derivedInstance, sub) != NULL);
    CHECK(5, T->getMethod(env_, baseClass, 3) == NULL && T->getMethod(env_, baseClass, -1) == NULL);
    /* The class index picks whose version is returned. The three refusals after it are a class the
       instance does not descend from, a class passed in place of an instance, and a negative
       index. */
    CHECK(6, T->getMethodOf(env_, derivedInstance, base, sub) == subEntry);
    CHECK(6, T->getMethodOf(env_, baseInstance, derived, sub) == NULL);
    CHECK(6, T->getMethodOf(env_, baseClass, base, sub) == NULL);
    CHECK(6, T->getMethodOf(env_, derivedInstance, -1, sub) == NULL);
    /* Slot 1 lies inside the first table but outside the second. */
    CHECK(7, T->getStaticMethod(env_, baseClass, 0) != NULL);
    CHECK(7, T->getMethod(env_, baseClass, 1) != NULL &&
                 T->getStaticMethod(env_, baseClass, 1) == NULL);

    /* An id is another handle than a slot: getMethodEntry turns it into the entry without being
       given a class. Both -1 and the largest int32_t must be refused. */
    int32_t id = T->getMethodId(env_, NULL, SUB);
    CHECK(8, id >= 0);
    CHECK(8, T->getMethodId(env_, NULL, "/int@/envtest/Base/none()") == -1);
    CHECK(9, T->getMethodEntry(env_, NULL, id) == subEntry);
    CHECK(9, T->getMethodEntry(env_, NULL, -1) == NULL);
    CHECK(9, T->getMethodEntry(env_, NULL, 0x7fffffff) == NULL);

    /* The constructor set member 0 of each instance to 7. */
    int32_t n = 0;
    TmvValue* own = T->getField(env_, derivedInstance, 0);
    CHECK(11, own != NULL && T->getInt(env_, own, &n) && n == 7);
    /* Different addresses show that getField returns the instance's own cell. */
    CHECK(11, own != T->getField(env_, baseInstance, 0));
    CHECK(11, T->getField(env_, baseClass, 0) != NULL);
    CHECK(11, T->getField(env_, derivedInstance, 9) == NULL);
    CHECK(11, T->getField(env_, derivedInstance, -1) == NULL);
    TmvValue* count = T->getStaticField(env_, baseClass, 0);
    /* The same address through the class and through an instance: a static member has one cell for
       both. */
    CHECK(12, count != NULL && count == T->getStaticField(env_, baseInstance, 0));
    CHECK(12, T->getStaticField(env_, baseClass, 1) == NULL);

    /* isObject is true for a class Value and false for an instance. */
    CHECK(66, T->isObject(env_, baseClass) && !T->isObject(env_, baseInstance));
    /* The relation is strict: a class is not its own subclass. */
    CHECK(68, !T->isSubclassOf(env_, baseClass, baseClass));
    CHECK(68, T->isSubclassOf(env_, derivedClass, baseClass));
    CHECK(68, !T->isSubclassOf(env_, baseClass, derivedClass));
    /* The last argument widens the test. With 0 only the exact class matches, so a Derived
       instance is no Base; with 1 parent classes count too. */
    CHECK(67, !T->isInstanceOf(env_, derivedInstance, baseClass, 0));
    CHECK(67, T->isInstanceOf(env_, derivedInstance, baseClass, 1));
    CHECK(67, T->isInstanceOf(env_, derivedInstance, derivedClass, 0));
    CHECK(67, !T->isInstanceOf(env_, baseInstance, derivedClass, 1));

    TmvValue* classOf = T->getClassOf(env_, derivedInstance);
    CHECK(70, classOf != NULL && T->isInstanceOf(env_, derivedInstance, classOf, 0));
    CHECK(70, T->getClassOf(env_, derivedClass) == NULL);
    T->freeValue(env_, classOf);

    TmvValue* super = T->getClassPointer(env_, derivedClass);
    CHECK(71, super != NULL && T->isObject(env_, super) &&
                  T->isSubclassOf(env_, derivedClass, super) &&
                  T->getMethod(env_, super, sub) == subEntry);
    CHECK(71, T->getClassPointer(env_, baseClass) == NULL);
    CHECK(71, T->getClassPointer(env_, derivedInstance) == NULL);

    T->freeValue(env_, baseClass);
    T->freeValue(env_, derivedClass);
    return failures;
}

/* Slots 16 to 34, 37 and 69. */
TMV_EXPORT int32_t ENV(Values)(void) {
    int failures = 0;
    TmvContext* ctx = env_->context;
    TmvValue* v = T->newValue(env_);
    CHECK(37, v != NULL && T->getValueType(env_, v) == TMV_TYPE_NULL);

    int64_t l = -1;
    int32_t i = -1;
    /* 2^40 + 5 = 1099511627781 does not fit in 32 bits, so a setter or getter that cut it short
       would show. */
    T->setLong(env_, v, ((int64_t)1 << 40) + 5);
    CHECK(31, T->getLong(env_, v, &l) && l == 1099511627781LL);
    /* Getters do not convert between types. A refused read returns 0 and leaves the output alone,
       hence i is still -1. */
    CHECK(30, !T->getInt(env_, v, &i) && i == -1);
    T->setInt(env_, v, 5);
    /* Reset because the successful read above changed it; otherwise the check for an untouched
       output would prove nothing. */
    l = -1;
    CHECK(31, !T->getLong(env_, v, &l) && l == -1);
    CHECK(30, T->getInt(env_, v, &i) && i == 5);
    CHECK(69, T->getValueType(env_, v) == TMV_TYPE_INT);

    uint8_t b = 0;
    uint16_t c = 0;
    int16_t s = 0;
    double d = 0;
    uint8_t z = 9;
    /* From here on each type is read back by its own getter and then refused by the getter of
       another type. */
    T->setByte(env_, v, 0xab);
    CHECK(27, T->getByte(env_, v, &b) && b == 0xab && !T->getChar(env_, v, &c));
    T->setChar(env_, v, 0x1234);
    CHECK(28, T->getChar(env_, v, &c) && c == 0x1234 && !T->getShort(env_, v, &s));
    T->setShort(env_, v, -3);
    CHECK(29, T->getShort(env_, v, &s) && s == -3 && !T->getByte(env_, v, &b));
    T->setDouble(env_, v, 2.5);
    CHECK(32, T->getDouble(env_, v, &d) && d == 2.5 && !T->getLong(env_, v, &l));
    T->setBool(env_, v, 1);
    CHECK(33, T->getBool(env_, v, &z) && z == 1 && !T->getInt(env_, v, &i));
    T->setBool(env_, v, 0);
    CHECK(33, T->getBool(env_, v, &z) && z == 0);

    const char* bytes = NULL;
    int32_t length = -1;
    CHECK(19, T->setString(env_, ctx, v, "abc", 3));
    /* Comparing 4 bytes of a 3-character string includes the closing NUL, so the text is also a C
       string. */
    CHECK(34,
          T->getString(env_, v, &bytes, &length) && length == 3 && memcmp(bytes, "abc", 4) == 0);
    CHECK(34, !T->getInt(env_, v, &i));
    TmvValue* copy = T->newValueCopy(env_, v);
    const char* shared = NULL;
    /* Equal pointers: copying a string Value shares the text and does not duplicate it.
       assignValue is held to the same below. */
    CHECK(16, copy != NULL && T->getString(env_, copy, &shared, &length) && shared == bytes);
    TmvValue* other = T->newValue(env_);
    CHECK(18, T->assignValue(env_, other, v) && T->getString(env_, other, &shared, &length) &&
                  shared == bytes);
    /* A negative length is refused and the old text stays. NULL with length 0, in contrast, is
       accepted and gives the empty string. */
    CHECK(19, !T->setString(env_, ctx, v, "xyz", -1) && T->getString(env_, v, &shared, &length) &&
                  shared == bytes);
    CHECK(19, T->setString(env_, ctx, v, NULL, 0) && T->getString(env_, v, &shared, &length) &&
                  length == 0);
    T->freeValue(env_, copy);
    T->freeValue(env_, other);
    T->freeValue(env_, v);
    T->freeValue(env_, NULL);
    return failures;
}

/* Slots 35, 36 and 38 to 64. */
TMV_EXPORT int32_t ENV(Arrays)(TmvValue* instance) {
    int failures = 0;
    TmvContext* ctx = env_->context;
    int32_t ints[10] = {0};
    int32_t two[2] = {41, 42};
    TmvValue* a = T->newIntArray(env_, 10);
    CHECK(41, a != NULL);
    CHECK(35, T->isArray(env_, a) && !T->isArray(env_, instance));
    CHECK(36, T->getArrayLength(env_, a) == 10 && T->getArrayLength(env_, instance) == 0);
    /* 8 + 2 = 10 just fits the ten elements; 9 + 2 = 11 does not. */
    CHECK(52, T->setIntArrayRegion(env_, a, 8, two, 2));
    CHECK(52, !T->setIntArrayRegion(env_, a, 9, two, 2));
    /* UINT64_MAX + 2 wraps round to 1, so a range test that simply adds start and count would let
       this through. */
    CHECK(52, !T->setIntArrayRegion(env_, a, UINT64_MAX, two, 2));
    /* A start equal to the length is allowed as long as nothing is copied. */
    CHECK(52, T->setIntArrayRegion(env_, a, 10, two, 0));
    CHECK(61, T->getIntArrayRegion(env_, a, 0, ints, 10) && ints[8] == 41 && ints[9] == 42 &&
                  ints[0] == 0);
    CHECK(61, !T->getIntArrayRegion(env_, a, 5, ints, 6));
    /* Start and count are in range, so the element type alone must cause the refusal. */
    CHECK(51, !T->setLongArrayRegion(env_, a, 0, (const int64_t*)ints, 1));
    T->freeValue(env_, a);
    CHECK(41, T->newIntArray(env_, -1) == NULL);

    {
        /* This block and the ones like it write one element type and read it back. The values
           include the awkward ones for that type, such as negatives or a set top bit. */
        uint8_t in[4] = {1, 0, 1, 1}, out[4] = {0};
        TmvValue* x = T->newBoolArray(env_, 4);
        CHECK(44, x != NULL);
        CHECK(49, T->setBoolArrayRegion(env_, x, 0, in, 4));
        CHECK(58, T->getBoolArrayRegion(env_, x, 0, out, 4) && memcmp(in, out, 4) == 0);
        T->freeValue(env_, x);
    }
    {
        double in[4] = {1.5, -2, 3e300, 0}, out[4] = {0};
        TmvValue* x = T->newDoubleArray(env_, 4);
        CHECK(43, x != NULL);
        CHECK(50, T->setDoubleArrayRegion(env_, x, 0, in, 4));
        CHECK(59, T->getDoubleArrayRegion(env_, x, 0, out, 4) && memcmp(in, out, sizeof in) == 0);
        T->freeValue(env_, x);
    }
    {
        int64_t in[4] = {1, -2, (int64_t)1 << 50, 0}, out[4] = {0};
        TmvValue* x = T->newLongArray(env_, 4);
        CHECK(42, x != NULL);
        CHECK(51, T->setLongArrayRegion(env_, x, 0, in, 4));
        CHECK(60, T->getLongArrayRegion(env_, x, 0, out, 4) && memcmp(in, out, sizeof in) == 0);
        T->freeValue(env_, x);
    }
    {
        int16_t in[4] = {1, -2, 300, 0}, out[4] = {0};
        TmvValue* x = T->newShortArray(env_, 4);
        CHECK(40, x != NULL);
        CHECK(53, T->setShortArrayRegion(env_, x, 0, in, 4));
        CHECK(62, T->getShortArrayRegion(env_, x, 0, out, 4) && memcmp(in, out, sizeof in) == 0);
        T->freeValue(env_, x);
    }
    {
        uint16_t in[4] = {1, 0xfffe, 300, 0}, out[4] = {0};
        TmvValue* x = T->newCharArray(env_, 4);
        CHECK(39, x != NULL);
        CHECK(54, T->setCharArrayRegion(env_, x, 0, in, 4));
        CHECK(63, T->getCharArrayRegion(env_, x, 0, out, 4) && memcmp(in, out, sizeof in) == 0);
        T->freeValue(env_, x);
    }
    {
        uint8_t in[4] = {1, 0xfe, 30, 0}, out[4] = {0};
        TmvValue* x = T->newByteArray(env_, 4);
        CHECK(38, x != NULL);
        CHECK(55, T->setByteArrayRegion(env_, x, 0, in, 4));
        CHECK(64, T->getByteArrayRegion(env_, x, 0, out, 4) && memcmp(in, out, 4) == 0);
        /* 3 + 2 = 5 runs past the four elements. */
        CHECK(64, !T->getByteArrayRegion(env_, x, 3, out, 2));
        T->freeValue(env_, x);
    }
    {
        const char* texts[3] = {"x", "yz", NULL};
        int32_t lengths[3] = {1, 2, -1};
        /* The outputs start with values the getter must replace: the null element has to come back
           as NULL with length 0. */
        const char* outTexts[3] = {NULL, NULL, "unchanged"};
        uint64_t outLengths[3] = {9, 9, 9};
        TmvValue* x = T->newStringArray(env_, 3);
        CHECK(45, x != NULL);
        CHECK(48, T->setStringArrayRegion(env_, ctx, x, 0, texts, lengths, 3));
        CHECK(57, T->getStringArrayRegion(env_, x, 0, outTexts, outLengths, 3));
        CHECK(57, outLengths[0] == 1 && memcmp(outTexts[0], "x", 2) == 0);
        CHECK(57, outLengths[1] == 2 && memcmp(outTexts[1], "yz", 3) == 0);
        CHECK(57, outTexts[2] == NULL && outLengths[2] == 0);
        /* A count of 0 is refused here, although setIntArrayRegion accepts it. */
        CHECK(57, !T->getStringArrayRegion(env_, x, 0, outTexts, outLengths, 0));
        T->freeValue(env_, x);
    }
    {
        TmvValue sources[3];
        TmvValue back[3];
        /* Setters release what a Value held before, so stack Values must be zeroed before the
           first one touches them. */
        memset(sources, 0, sizeof sources);
        memset(back, 0, sizeof back);
        TmvValue* x = T->newObjectArray(env_, 3);
        CHECK(46, x != NULL);
        T->assignValue(env_, &sources[0], instance);
        T->setInt(env_, &sources[1], 5);
        T->assignValue(env_, &sources[2], instance);
        /* The second source is no instance: the first stays assigned, the rest
           unchanged. */
        CHECK(47, !T->setObjectArrayRegion(env_, ctx, x, 0, sources, 3));
        CHECK(56, T->getObjectArrayRegion(env_, ctx, x, 0, back, 3));
        TmvValue* cls = T->getClassOf(env_, instance);
        CHECK(56, T->isInstanceOf(env_, &back[0], cls, 0));
        T->freeValue(env_, cls);
        CHECK(47, T->getValueType(env_, &back[0]) == TMV_TYPE_OBJECT &&
                      T->getValueType(env_, &back[1]) == TMV_TYPE_NULL &&
                      T->getValueType(env_, &back[2]) == TMV_TYPE_NULL);
        /* Copies the single instance in sources[2] to index 1, so the count applies to source and
           array alike. */
        CHECK(47, T->setObjectArrayRegion(env_, ctx, x, 1, &sources[2], 1));
        /* 2 + 2 = 4 is past the three elements. */
        CHECK(47, !T->setObjectArrayRegion(env_, ctx, x, 2, sources, 2));
        /* These Values live on the stack and cannot go to freeValue, so their references are
           dropped here, before they go out of scope. */
        for (int k = 0; k < 3; ++k) {
            clearLocal(&sources[k]);
            clearLocal(&back[k]);
        }
        T->freeValue(env_, x);
    }
    return failures;
}

/* Slots 13, 72 and 73 on the main thread. */
TMV_EXPORT int32_t ENV(Calls)(TmvValue* baseInstance) {
    int failures = 0;
    TmvContext* ctx = env_->context;
    int32_t n = 0;
    TmvValue* baseClass = T->getClass(env_, T->findClass(env_, "/envtest/Base"));
    TmvValue* derivedClass = T->getClass(env_, T->findClass(env_, "/envtest/Derived"));
    TmvValue* plainClass = T->getClass(env_, T->findClass(env_, "/envtest/Plain"));
    TmvValue* stringClass = T->getClass(env_, T->findClass(env_, "/String"));

    TmvValue* a = T->newValue(env_);
    TmvValue* b = T->newValue(env_);
    T->setInt(env_, a, 10);
    T->setInt(env_, b, 3);
    /* Arguments are pushed first to last, and invoke is told how many there are. sub(10, 3) gives
       7; the reverse order would give -7. */
    T->pushValue(env_, ctx, a);
    T->pushValue(env_, ctx, b);
    TmvValue* r = T->invoke(env_, ctx, baseInstance,
                            T->getMethod(env_, baseClass, T->getMethodSlot(env_, SUB)), 2);
    CHECK(73, r != NULL && T->getInt(env_, r, &n) && n == 7);
    T->freeValue(env_, r);
    /* Pushing leaves a usable, so it can be pushed again here. A static method takes the class in
       place of the instance, and twice(10) is 20. */
    T->pushValue(env_, ctx, a);
    r = T->invoke(env_, ctx, baseClass, T->getStaticMethod(env_, baseClass, 0), 1);
    CHECK(73, r != NULL && T->getInt(env_, r, &n) && n == 20);
    T->freeValue(env_, r);

    TmvValue* made = T->newObject(env_, ctx, derivedClass, NULL);
    TmvValue* member = T->getField(env_, made, 0);
    CHECK(72, made != NULL && T->isInstanceOf(env_, made, derivedClass, 0));
    CHECK(72, member != NULL && T->getInt(env_, member, &n) && n == 7);
    r = T->invoke(env_, ctx, made, T->getMethod(env_, made, T->getMethodSlot(env_, GET)), 0);
    CHECK(73, r != NULL && T->getInt(env_, r, &n) && n == 7);
    T->freeValue(env_, r);
    T->freeValue(env_, made);
    /* The last argument is the address of a local int, not a method entry; Plain must still yield
       an instance. */
    made = T->newObject(env_, ctx, plainClass, (const void*)&n);
    CHECK(72, made != NULL && T->isInstanceOf(env_, made, plainClass, 0));
    T->freeValue(env_, made);
    /* Making a /String gives a string Value of length 0. */
    made = T->newObject(env_, ctx, stringClass, NULL);
    {
        const char* text = NULL;
        int32_t length = -1;
        CHECK(72, made != NULL && T->getString(env_, made, &text, &length) && length == 0);
    }
    T->freeValue(env_, made);
    /* An instance in place of a class is refused. */
    CHECK(72, T->newObject(env_, ctx, baseInstance, NULL) == NULL);

    T->freeValue(env_, a);
    T->freeValue(env_, b);
    T->freeValue(env_, baseClass);
    T->freeValue(env_, derivedClass);
    T->freeValue(env_, plainClass);
    T->freeValue(env_, stringClass);
    return failures;
}

/* Slot 65: the script catches what this raises. */
TMV_EXPORT void ENV(Throw)(void) {
    T->throwException(env_, env_->context, "abc");
}

/* Slots 0, 1 and 74. */
TMV_EXPORT int32_t ENV(Copies)(void) {
    int failures = 0;
    for (int k = 0; k < 100; ++k) {
        TmvEnv* copy = T->cloneEnv(env_);
        CHECK(0, copy != NULL && copy->table == T && copy->context == env_->context);
        /* With 0 the call returns the copy and leaves it in place, so it can still be given back
           on the next line. */
        CHECK(74, T->deletingDestructor(copy, 0) == copy);
        T->releaseEnv(env_, copy);
        /* A copy given back once is gone: nothing happens again. */
        T->releaseEnv(env_, copy);
        CHECK(74, T->deletingDestructor(copy, 1) == NULL);
    }
    return failures;
}

/* A plug-in thread of its own, with a copy of the interface of its own: it
   attaches (a new Context) before main returns and, once the exit hooks have
   run, calls a script method, says so and detaches. The program ends
   only after that. */
static TmvValue* threadSelf;
/* Set with threadSelf before the thread is created, which makes both visible to it. The thread
   owns them from then on and gives both back. */
static TmvEnv* threadEnv;

static void* attachedThread(void* unused) {
    int failures = 0;
    uint8_t isNew = 0;
    int32_t n = 0;
    TmvEnv* e = threadEnv;
    (void)unused;
    TmvContext* own = T->attachCurrentThread(e, &isNew);
    /* The copy still carries the Context of the thread that cloned it, so this thread must use
       own, not e->context. */
    CHECK(14, own != NULL && isNew == 1 && own != e->context);
    uint8_t again = 1;
    CHECK(14, T->attachCurrentThread(e, &again) == own && again == 0);
    /* Only after attaching: this lets Threads return and the main program run to its end, which
       waits for this thread only if it is listed by then. */
    setStep(1);
    /* The exit hooks run before the end-of-program wait, which waits for this
       thread to detach. */
    CHECK(14, waitStep(2));
    TmvValue* a = T->newValue(e);
    TmvValue* b = T->newValue(e);
    T->setInt(e, a, 50);
    T->setInt(e, b, 8);
    T->pushValue(e, own, a);
    T->pushValue(e, own, b);
    TmvValue* r =
        T->invoke(e, own, threadSelf, T->getMethod(e, threadSelf, T->getMethodSlot(e, SUB)), 2);
    /* 50 - 8 = 42, computed by the script after the last exit hook. */
    CHECK(73, r != NULL && T->getInt(e, r, &n) && n == 42);
    T->freeValue(e, r);
    T->freeValue(e, a);
    T->freeValue(e, b);
    T->freeValue(e, threadSelf);
    /* Printed before detaching, since the program may end as soon as this thread has detached.
       Nobody collects a result from it, so the count goes out here. */
    fprintf(stdout, "plug-in thread: invoked %d, %d failures\n", n, failures);
    fflush(stdout);
    T->detachThread(e, own);
    /* The copy gives itself back, and must come last because detachThread still needs it. */
    T->releaseEnv(e, e);
    return NULL;
}

/* A thread that attaches and ends without detaching: it is detached as it ends. */
static void* forgetfulThread(void* unused) {
    uint8_t isNew = 0;
    (void)unused;
    T->attachCurrentThread(env_, &isNew);
    return NULL;
}

/* Runs the forgetful thread to its end, then leaves the second one running when it returns. The
   count returned covers only the checks made here, not those of attachedThread. */
TMV_EXPORT int32_t ENV(Threads)(TmvValue* baseInstance) {
    int failures = 0;
    uint8_t isNew = 7;
    pthread_t thread;
    pthread_t forgetful;
    /* The main thread is listed: its own Context, nothing new. */
    CHECK(14, T->attachCurrentThread(env_, &isNew) == env_->context && isNew == 0);
    T->detachThread(env_, env_->context);
    CHECK(14, pthread_create(&forgetful, NULL, forgetfulThread, NULL) == 0);
    /* The join makes sure the thread has ended, and with it the use of env_, before anything else
       goes on. */
    pthread_join(forgetful, NULL);
    /* The thread outlives this call, so it gets its own copy of the argument and its own
       interface. */
    threadSelf = T->newValueCopy(env_, baseInstance);
    threadEnv = T->cloneEnv(env_);
    CHECK(14, pthread_create(&thread, NULL, attachedThread, NULL) == 0);
    pthread_detach(thread);
    /* Attached before main returns. */
    CHECK(14, waitStep(1));
    return failures;
}

/* Called on a script thread: its own listed Context, which invoke runs on. */
TMV_EXPORT int32_t ENV(OnScriptThread)(TmvValue* baseInstance) {
    int failures = 0;
    uint8_t isNew = 7;
    int32_t n = 0;
    TmvContext* own = T->attachCurrentThread(env_, &isNew);
    CHECK(14, own != NULL && isNew == 0 && own != env_->context);
    /* The invoke below still runs on own, so detaching a thread the plug-in did not attach must
       leave its Context usable. */
    T->detachThread(env_, own);
    TmvValue* a = T->newValue(env_);
    TmvValue* b = T->newValue(env_);
    T->setInt(env_, a, 1);
    T->setInt(env_, b, 2);
    T->pushValue(env_, own, a);
    T->pushValue(env_, own, b);
    TmvValue* r = T->invoke(env_, own, baseInstance,
                            T->getMethod(env_, baseInstance, T->getMethodSlot(env_, SUB)), 2);
    /* 1 - 2 = -1, which also shows a negative result coming back intact. */
    CHECK(73, r != NULL && T->getInt(env_, r, &n) && n == -1);
    T->freeValue(env_, r);
    T->freeValue(env_, a);
    T->freeValue(env_, b);
    return failures;
}
