// The page bridge; see the bridge issue.
