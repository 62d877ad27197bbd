// The one source of ks_test_pch, the target that owns the precompiled header of the tests.
