/*
 * A plug-in that misuses the callback interface, as a table of cases: null
 * pointers, numbers and slots out of range, getters of the wrong type, regions
 * out of bounds, Values freed twice or not pooled at all, interfaces and
 * Contexts that are not its to release, invoke of what cannot run. Each case
 * must get its failure result (or, for misInvoke, a script exception that the
 * script catches) and the run goes on. misCases returns the number of failed
 * cases and names each on standard error.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "tmvenv.h"

/* The plug-in's own copy of the interface, made in TMVMain and released in TMVExit. The exported
   functions and the cases call through it, and through T, so TMVMain must have run before them. */
static TmvEnv* env_;
static const TmvEnvTable* T;
/* TMVMain returns nothing, so what fails there is counted here and reported later by notCopies. */
static int hookFailures;

/* Signature text that getMethodSlot turns into a slot, which getMethod then turns into an entry
   for invoke. */
static const char* SUB = "/int@/envtest/Base/sub(/int,/int)";

TMV_EXPORT void TMVMain(TmvEnv* env, int32_t reason) {
    (void)reason;
    /* Set first, because the calls after it, cloneEnv included, go through T. */
    T = env->table;
    env_ = T->cloneEnv(env);
    /* The hook's own interface is no copy: neither is released or freed, and it
       still works afterwards. */
    T->releaseEnv(env, env);
    if (T->deletingDestructor(env, 1) != NULL) {
        ++hookFailures;
    }
    /* A lookup after the release and the destructor call shows that env still works; a negative
       number means the class was not found. */
    if (T->findClass(env, "/String") < 0) {
        ++hookFailures;
    }
}

TMV_EXPORT void TMVExit(TmvEnv* env) {
    fputs("misbehave exit\n", stdout);
    /* Flushed before the releases, so the line is out even if one of them ends the process. */
    fflush(stdout);
    /* Called through the hook's env and not through env_ itself, so the second release still has a
       live interface to go through. */
    T->releaseEnv(env, env_);
    /* Released already: nothing happens. */
    T->releaseEnv(env, env_);
}

/* Results are gathered with &=, so a failed check does not stop the later ones; only the operands
   of && within one statement can be skipped. Calls that return nothing are tested just by the run
   going on. */
static int nullPointers(TmvValue* arg) {
    TmvContext* ctx = env_->context;
    TmvValue* v = T->newValue(env_);
    int32_t i = 0;
    int ok = v != NULL;
    ok &= T->cloneEnv(NULL) == NULL;
    T->releaseEnv(env_, NULL);
    ok &= T->findClass(env_, NULL) == -1;
    ok &= T->getMethodSlot(env_, NULL) == -1 && T->getMethodSlot2(env_, NULL) == -1;
    ok &= T->getMethod(env_, NULL, 0) == NULL && T->getStaticMethod(env_, NULL, 0) == NULL;
    ok &= T->getMethodOf(env_, NULL, 0, 0) == NULL;
    ok &= T->getMethodId(env_, NULL, NULL) == -1;
    ok &= T->getField(env_, NULL, 0) == NULL && T->getStaticField(env_, NULL, 0) == NULL;
    T->pushValue(env_, ctx, NULL);
    T->pushValue(env_, NULL, v);
    /* The second argument, which would receive whether the attachment is new, may be null; the
       thread is already attached and gets its existing Context back. */
    ok &= T->attachCurrentThread(env_, NULL) == ctx;
    T->detachThread(env_, NULL);
    ok &= T->newValueCopy(env_, NULL) == NULL;
    T->freeValue(env_, NULL);
    ok &= !T->assignValue(env_, NULL, v) && !T->assignValue(env_, v, NULL);
    ok &= !T->setString(env_, ctx, NULL, "a", 1) && !T->setString(env_, ctx, v, NULL, 3);
    T->setBool(env_, NULL, 1);
    T->setDouble(env_, NULL, 1);
    T->setLong(env_, NULL, 1);
    T->setInt(env_, NULL, 1);
    T->setShort(env_, NULL, 1);
    T->setChar(env_, NULL, 1);
    T->setByte(env_, NULL, 1);
    /* With an int in v, getInt into a null destination has to be refused for the pointer and not
       for the type. */
    T->setInt(env_, v, 3);
    ok &= !T->getInt(env_, NULL, &i) && !T->getInt(env_, v, NULL);
    ok &= !T->getByte(env_, v, NULL) && !T->getChar(env_, v, NULL) && !T->getShort(env_, v, NULL);
    ok &= !T->getLong(env_, v, NULL) && !T->getDouble(env_, v, NULL) && !T->getBool(env_, v, NULL);
    {
        const char* bytes = NULL;
        int32_t length = 0;
        ok &= !T->getString(env_, NULL, &bytes, &length) && !T->getString(env_, v, NULL, &length);
    }
    ok &= !T->isArray(env_, NULL) && T->getArrayLength(env_, NULL) == 0;
    {
        /* A real array of four ints, so that in the two calls with a null buffer the buffer is the
           only thing wrong. */
        TmvValue* a = T->newIntArray(env_, 4);
        int32_t buffer[4] = {0};
        ok &= !T->setIntArrayRegion(env_, NULL, 0, buffer, 1);
        ok &= !T->setIntArrayRegion(env_, a, 0, NULL, 1) &&
              !T->getIntArrayRegion(env_, a, 0, NULL, 1);
        ok &= !T->getStringArrayRegion(env_, NULL, 0, NULL, NULL, 1);
        ok &= !T->setObjectArrayRegion(env_, ctx, NULL, 0, NULL, 1);
        ok &= !T->getObjectArrayRegion(env_, ctx, NULL, 0, NULL, 1);
        ok &= !T->setStringArrayRegion(env_, ctx, NULL, 0, NULL, NULL, 1);
        T->freeValue(env_, a);
    }
    T->throwException(env_, NULL, "x");
    T->throwException(env_, ctx, NULL);
    ok &= !T->isObject(env_, NULL) && !T->isInstanceOf(env_, NULL, NULL, 1);
    ok &= !T->isInstanceOf(env_, arg, NULL, 1) && !T->isSubclassOf(env_, NULL, NULL);
    ok &= T->getValueType(env_, NULL) == 0 && T->getClassOf(env_, NULL) == NULL;
    ok &= T->getClassPointer(env_, NULL) == NULL;
    ok &=
        T->newObject(env_, ctx, NULL, NULL) == NULL && T->newObject(env_, NULL, arg, NULL) == NULL;
    ok &=
        T->invoke(env_, NULL, arg, NULL, 0) == NULL && T->invoke(env_, ctx, NULL, NULL, 0) == NULL;
    ok &= T->deletingDestructor(NULL, 1) == NULL;
    T->freeValue(env_, v);
    return ok;
}

/* Finds the highest class number by probing upwards from that of Base, then tests its neighbour.
   If Base were 40 and the last class 57, getClass(58) would end the loop with last at 57, and 58
   must then be refused by getClass and getMethodOf alike. */
static int classNumbers(TmvValue* arg) {
    int32_t last = T->findClass(env_, "/envtest/Base");
    TmvValue* probe;
    /* The bound keeps the loop finite: if getClass never returned null, last would stop at 100000
       and the check of last + 1 would fail the case. */
    while (last < 100000 && (probe = T->getClass(env_, last + 1)) != NULL) {
        T->freeValue(env_, probe);
        ++last;
    }
    return T->getClass(env_, -1) == NULL && T->getClass(env_, INT32_MIN) == NULL &&
           T->getClass(env_, last + 1) == NULL && T->getMethodOf(env_, arg, -1, 0) == NULL &&
           T->getMethodOf(env_, arg, last + 1, 0) == NULL;
}

static int slotsOutOfRange(TmvValue* arg) {
    TmvValue* cls = T->getClassOf(env_, arg);
    int ok = cls != NULL;
    /* One below the first slot, one assumed to be beyond the slots of the test class, and both
       ends of the range, where index arithmetic could overflow. */
    int32_t bad[] = {-1, 1000, INT32_MIN, INT32_MAX};
    for (unsigned k = 0; k < sizeof bad / sizeof bad[0]; ++k) {
        ok &= T->getMethod(env_, cls, bad[k]) == NULL;
        ok &= T->getStaticMethod(env_, cls, bad[k]) == NULL;
        ok &= T->getField(env_, arg, bad[k]) == NULL;
        ok &= T->getStaticField(env_, cls, bad[k]) == NULL;
        /* This call takes a method id and not a slot of cls, and 1000 could be a real id.
           Non-negative entries are therefore replaced, and the ids tried are -1, INT32_MAX,
           INT32_MIN and INT32_MAX. */
        ok &= T->getMethodEntry(env_, NULL, bad[k] < 0 ? bad[k] : INT32_MAX) == NULL;
    }
    T->freeValue(env_, cls);
    return ok;
}

static int wrongTypes(TmvValue* arg) {
    TmvValue* v = T->newValue(env_);
    int ok = v != NULL && T->setString(env_, env_->context, v, "text", 4);
    /* Recognisable start values: a getter that refuses must leave its destination alone, which is
       checked after the calls. */
    uint8_t b = 0x5a;
    uint16_t c = 0x5a5a;
    int16_t s = 0x5a5a;
    int32_t i = 0x5a5a;
    int64_t l = 0x5a5a;
    double d = 0.5;
    uint8_t z = 0x5a;
    ok &= !T->getByte(env_, v, &b) && !T->getChar(env_, v, &c) && !T->getShort(env_, v, &s);
    ok &= !T->getInt(env_, v, &i) && !T->getLong(env_, v, &l) && !T->getDouble(env_, v, &d);
    ok &= !T->getBool(env_, v, &z);
    ok &= b == 0x5a && c == 0x5a5a && s == 0x5a5a && i == 0x5a5a && l == 0x5a5a && d == 0.5 &&
          z == 0x5a;
    {
        const char* bytes = "unchanged";
        int32_t length = 99;
        /* arg is an object and no text, so length must still be 99. */
        ok &= !T->getString(env_, arg, &bytes, &length) && length == 99;
    }
    ok &= !T->isObject(env_, v) && !T->isArray(env_, v) && T->getClassOf(env_, v) == NULL;
    T->freeValue(env_, v);
    return ok;
}

static int regions(TmvValue* arg) {
    TmvValue* ints = T->newIntArray(env_, 4);
    TmvValue* texts = T->newStringArray(env_, 2);
    int32_t buffer[8] = {0};
    uint8_t bytes[8] = {0};
    const char* pointers[2] = {"a", "b"};
    int32_t lengths[2] = {1, 1};
    uint64_t outLengths[2];
    /* A Value on the stack, zeroed below so that a callee reading it finds defined bytes. */
    TmvValue sources[1];
    int ok = ints != NULL && texts != NULL;
    memset(sources, 0, sizeof sources);
    /* Start 3 plus count 2 is 5, one past the four elements. */
    ok &= !T->getIntArrayRegion(env_, ints, 3, buffer, 2);
    /* A count of 0 copies nothing and succeeds wherever it starts. */
    ok &= T->setIntArrayRegion(env_, ints, 5, buffer, 0);
    /* In 64 bits UINT64_MAX - 1 plus 3 wraps to 1, which a plain test of start + count against 4
       would let through. The next call wraps the same way: 2 plus UINT64_MAX is also 1. */
    ok &= !T->setIntArrayRegion(env_, ints, UINT64_MAX - 1, buffer, 3);
    ok &= !T->getIntArrayRegion(env_, ints, 2, buffer, UINT64_MAX);
    /* From here to the calls on texts the range fits and only the element type is wrong, so the
       refusal must come from the type. */
    ok &= !T->setByteArrayRegion(env_, ints, 0, bytes, 1);
    ok &= !T->getLongArrayRegion(env_, ints, 0, (int64_t*)buffer, 1);
    ok &= !T->getStringArrayRegion(env_, ints, 0, pointers, outLengths, 1);
    ok &= !T->setStringArrayRegion(env_, env_->context, ints, 0, pointers, lengths, 1);
    /* The type is right this time, but 1 + 2 is 3 and texts has two elements. */
    ok &= !T->setStringArrayRegion(env_, env_->context, texts, 1, pointers, lengths, 2);
    ok &= !T->setObjectArrayRegion(env_, env_->context, texts, 0, sources, 1);
    ok &= !T->setIntArrayRegion(env_, arg, 0, buffer, 1);
    T->freeValue(env_, ints);
    T->freeValue(env_, texts);
    return ok;
}

static int freeTwice(TmvValue* arg) {
    (void)arg;
    TmvValue* v = T->newValue(env_);
    int ok = v != NULL && T->setString(env_, env_->context, v, "once", 4);
    T->freeValue(env_, v);
    T->freeValue(env_, v);
    /* A pool corrupted by the second free would hand the block out twice. */
    TmvValue* a = T->newValue(env_);
    /* Both are taken before either is freed; otherwise the pool could rightly return the same
       block again. */
    TmvValue* b = T->newValue(env_);
    ok &= a != NULL && b != NULL && a != b;
    T->freeValue(env_, a);
    T->freeValue(env_, b);
    return ok;
}

/* Tries freeValue on Values that the pool did not hand out: the caller's instance, a field inside
   it, a class pointer and a local. Each must be left as it was, and the pool must still give out
   distinct blocks afterwards. */
static int freeNotPooled(TmvValue* arg) {
    TmvValue* cls = T->getClassOf(env_, arg);
    TmvValue* member = T->getField(env_, arg, 0);
    TmvValue* super = T->getClassPointer(env_, cls);
    TmvValue local;
    int32_t n = 0;
    memset(&local, 0, sizeof local);
    T->freeValue(env_, arg);
    T->freeValue(env_, member);
    T->freeValue(env_, super);
    T->freeValue(env_, &local);
    /* Only an int lies at this address, less than a whole Value, so the pointer has to be rejected
       without reading a Value through it. */
    T->freeValue(env_, (TmvValue*)&n);
    /* The first field of the instance must hold 7 for this case to pass. n starts at 0, so the 7
       can only have come from getInt. */
    int ok = T->getValueType(env_, arg) == TMV_TYPE_OBJECT && T->getInt(env_, member, &n) &&
             n == 7 && super != NULL && T->isObject(env_, super);
    TmvValue* a = T->newValue(env_);
    TmvValue* b = T->newValue(env_);
    ok &= a != NULL && b != NULL && a != b;
    T->freeValue(env_, a);
    T->freeValue(env_, b);
    /* Unlike the others, cls is a pooled Value, and it is freed only after the last use of super,
       which was obtained from it. */
    T->freeValue(env_, cls);
    return ok;
}

static int notCopies(TmvValue* arg) {
    /* Usable for calls, since it has the table and a Context, but it did not come from cloneEnv,
       so releasing it must not free stack memory. */
    TmvEnv stackEnv = {T, env_->context};
    (void)arg;
    T->releaseEnv(env_, &stackEnv);
    return T->deletingDestructor(&stackEnv, 1) == NULL && T->findClass(&stackEnv, "/String") >= 0 &&
           hookFailures == 0;
}

static int detachMain(TmvValue* arg) {
    /* Neither 0 nor 1, so a 0 afterwards proves that attachCurrentThread wrote it and found the
       thread still attached. */
    uint8_t isNew = 9;
    (void)arg;
    T->detachThread(env_, env_->context);
    return T->attachCurrentThread(env_, &isNew) == env_->context && isNew == 0;
}

/* Another thread's Context: the plug-in thread attaches, the main thread tries
   to detach it (ignored), and the thread uses main's Context (refused). The
   thread calls invoke on main's Context only before it attaches: attached, the
   refusal would be raised on its own Context, where no try block takes it. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
/* Guarded by lock. 1 means the thread has attached and threadContext is set, 2 that the main
   thread has tried to detach it. threadContext and threadOk have no lock of their own and rely on
   these steps and the final join for their order. */
static int step;
static TmvContext* threadContext;
static int threadOk;
static TmvValue* threadArg;

static void waitStep(int wanted) {
    pthread_mutex_lock(&lock);
    /* The loop covers spurious wakeups, and comparing with < lets a caller through at once if the
       step was reached before it began to wait. */
    while (step < wanted) {
        pthread_cond_wait(&changed, &lock);
    }
    pthread_mutex_unlock(&lock);
}

static void setStep(int value) {
    pthread_mutex_lock(&lock);
    step = value;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

static void* otherThread(void* unused) {
    uint8_t isNew = 0;
    TmvContext* mainContext = env_->context;
    /* A valid entry, so the refusal of invoke below is due to the Context and not to the method. */
    const void* entry = T->getMethod(env_, threadArg, T->getMethodSlot(env_, SUB));
    (void)unused;
    /* Unattached: invoke on main's Context is refused and raises nothing. */
    threadOk = T->invoke(env_, mainContext, threadArg, entry, 0) == NULL;
    threadContext = T->attachCurrentThread(env_, &isNew);
    threadOk &= threadContext != NULL && isNew == 1;
    setStep(1);
    waitStep(2);
    /* Still attached after the main thread's attempt. */
    threadOk &= T->attachCurrentThread(env_, &isNew) == threadContext && isNew == 0;
    /* Main's Context is not this thread's: nothing is pushed, raised, made or run
       there. */
    TmvValue* v = T->newValue(env_);
    T->setInt(env_, v, 1);
    T->pushValue(env_, mainContext, v);
    T->throwException(env_, mainContext, "from the wrong thread");
    /* A real class, so newObject has only the foreign Context to refuse. */
    TmvValue* cls = T->getClassOf(env_, threadArg);
    threadOk &= T->newObject(env_, mainContext, cls, NULL) == NULL;
    T->freeValue(env_, cls);
    T->freeValue(env_, v);
    T->detachThread(env_, threadContext);
    return NULL;
}

static int otherThreadsContext(TmvValue* arg) {
    pthread_t thread;
    /* Reset before the thread starts, so a second run of misCases does not pass the waits on the
       old value. */
    step = 0;
    /* The thread gets a pooled copy of its own, which is freed only after the join, when the
       thread can no longer use it. */
    threadArg = T->newValueCopy(env_, arg);
    if (pthread_create(&thread, NULL, otherThread, NULL) != 0) {
        return 0;
    }
    waitStep(1);
    /* Must fall between steps 1 and 2: before 1 threadContext is not set, and after 2 the thread
       goes on to check that it is still attached. */
    T->detachThread(env_, threadContext);
    setStep(2);
    pthread_join(thread, NULL);
    T->freeValue(env_, threadArg);
    return threadOk;
}

struct Case {
    const char* name;
    /* Returns nonzero when the case passed. */
    int (*run)(TmvValue* arg);
};

static const struct Case CASES[] = {
    {"null pointers", nullPointers},
    {"class numbers out of range", classNumbers},
    {"slots and indexes out of range", slotsOutOfRange},
    {"getters of the wrong type", wrongTypes},
    {"regions past the end, wrapping, of the wrong type", regions},
    {"freeValue twice", freeTwice},
    {"freeValue of Values not pooled", freeNotPooled},
    {"releaseEnv and the destructor of interfaces that are no copies", notCopies},
    {"detachThread of the main Context", detachMain},
    {"another thread's Context", otherThreadsContext},
};

/* The same instance goes to each case in turn, so a case must leave it intact for the next. A
   failed case is counted and the rest still run. */
TMV_EXPORT int32_t misCases(TmvValue* instance) {
    int32_t failed = 0;
    for (unsigned k = 0; k < sizeof CASES / sizeof CASES[0]; ++k) {
        if (!CASES[k].run(instance)) {
            fprintf(stderr, "misbehave: case failed: %s\n", CASES[k].name);
            ++failed;
        }
    }
    return failed;
}

/* Invoke of what cannot run: each raises /IllegalArgumentException, which the
   script catches. */
TMV_EXPORT void misInvoke(int32_t which, TmvValue* instance) {
    TmvContext* ctx = env_->context;
    /* Valid for instance, so cases 1 and 2 differ from a proper call only in the argument count,
       40 or -1 where the method takes two. */
    const void* entry = T->getMethod(env_, instance, T->getMethodSlot(env_, SUB));
    switch (which) {
        case 0: {
            /* Looked up by signature with a null class, this id gives a real entry, but not one of
               a method of instance. */
            int32_t id = T->getMethodId(env_, NULL, "/long@/_system_/consoleWrite#C(/String)");
            T->invoke(env_, ctx, instance, T->getMethodEntry(env_, NULL, id), 0);
            break;
        }
        case 1:
            T->invoke(env_, ctx, instance, entry, 40);
            break;
        case 2:
            T->invoke(env_, ctx, instance, entry, -1);
            break;
        case 3:
            /* Readable memory that is no method entry: a null check does not catch it, so invoke
               has to recognise that it names no method. */
            T->invoke(env_, ctx, instance, (const void*)&CASES[0], 0);
            break;
        default:
            T->invoke(env_, ctx, instance, NULL, 0);
            break;
    }
}

/* Results of result code 10 that are no pooled Values: copied, never freed. */
TMV_EXPORT TmvValue* misReturnArgument(TmvValue* argument) {
    return argument;
}

TMV_EXPORT TmvValue* misReturnMember(TmvValue* instance) {
    /* The result points into the instance, so freeing it like a pooled Value would damage the
       object that holds it. */
    return T->getField(env_, instance, 0);
}
