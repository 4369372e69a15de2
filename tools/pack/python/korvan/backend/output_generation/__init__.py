"""Reference model of korvan-pack partitions (test-vector generation)."""
