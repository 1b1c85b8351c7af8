// The unit that builds the precompiled header every library and test reuses.
