// Stands in for a directory that has no source file yet.
