a = [for i, x in xs : x * 2 if i > 0]
b = {for k, v in m : upper(k) => v... if v != null}
c = x.y[0].*.z[*].w.0
d = ns::f(1, "two", [3], {k = 4, "q": 5, (r) = 6}, rest...)
e = !a && -b || c == d ? 1.5e3 : -9223372036854775808
f = "esc \n\t\"\\ \u00e9 \U0001F600 $${lit} %%{lit} ${~ v ~}"
g = <<EOF
heredoc ${ "${nested}" }
%{ for x in xs }${x}%{ endfor }
EOF
h = (1 + 2) * 3 / 4 % 5 - 6 >= 7
