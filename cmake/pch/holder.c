/* Holds the (empty) C precompiled header that targets with C sources reuse. */
