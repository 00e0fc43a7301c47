// Shared records of the daemon.
