/* The natives come from the kvtbridge archive, linked whole. */
