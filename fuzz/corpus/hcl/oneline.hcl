b "l" m { x = true }
