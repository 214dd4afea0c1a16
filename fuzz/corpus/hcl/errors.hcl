b "l" {
  x = "\q ${"
  y = <<EOF
EOF
}
