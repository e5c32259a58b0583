// A framework binary without the lock function (tests).

extern "C" int SomethingElse() { return 0; }
