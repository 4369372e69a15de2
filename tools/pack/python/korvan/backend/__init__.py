"""Back-end tools of korvan-pack."""
