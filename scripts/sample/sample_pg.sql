-- The sample schema a newcomer can connect to: a small bookshop with keys, a composite key, a
-- view and varied column kinds, a few hundred rows.
CREATE SCHEMA bookshop;
SET search_path = bookshop;
CREATE TYPE format AS ENUM ('paperback', 'hardcover', 'ebook');
CREATE TABLE authors (
  id serial PRIMARY KEY,
  name text NOT NULL,
  born date,
  country char(2)
);
CREATE TABLE books (
  id serial PRIMARY KEY,
  author_id integer NOT NULL REFERENCES authors(id),
  title text NOT NULL,
  format format NOT NULL DEFAULT 'paperback',
  price numeric(8,2) NOT NULL,
  tags text[] NOT NULL DEFAULT '{}',
  details jsonb,
  published timestamptz
);
CREATE TABLE customers (
  id serial PRIMARY KEY,
  email text NOT NULL UNIQUE,
  full_name text NOT NULL,
  joined timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE orders (
  id serial PRIMARY KEY,
  customer_id integer NOT NULL REFERENCES customers(id),
  placed timestamptz NOT NULL,
  status text NOT NULL DEFAULT 'new'
);
-- One line per book of an order: the key is the pair.
CREATE TABLE order_lines (
  order_id integer NOT NULL REFERENCES orders(id),
  book_id integer NOT NULL REFERENCES books(id),
  quantity smallint NOT NULL CHECK (quantity > 0),
  PRIMARY KEY (order_id, book_id)
);
INSERT INTO authors (name, born, country)
  SELECT 'Author ' || i, date '1900-01-01' + i * 173, (ARRAY['GB','FR','DE','US','JP'])[1 + i % 5]
  FROM generate_series(1, 40) AS i;
INSERT INTO books (author_id, title, format, price, tags, details, published)
  SELECT 1 + i % 40, 'Book ' || i, (ARRAY['paperback','hardcover','ebook']::format[])[1 + i % 3],
         round((5 + (i * 37 % 400) / 10.0)::numeric, 2), ARRAY['tag' || i % 7, 'tag' || i % 11],
         jsonb_build_object('pages', 100 + i * 3 % 700, 'isbn', lpad(i::text, 13, '9')),
         timestamptz '1990-01-01 00:00+00' + i * interval '41 days'
  FROM generate_series(1, 200) AS i;
INSERT INTO customers (email, full_name, joined)
  SELECT 'reader' || i || '@example.com', 'Reader ' || i, timestamptz '2020-01-01 00:00+00' + i * interval '3 days'
  FROM generate_series(1, 100) AS i;
INSERT INTO orders (customer_id, placed, status)
  SELECT 1 + i % 100, timestamptz '2023-01-01 00:00+00' + i * interval '7 hours', (ARRAY['new','paid','sent'])[1 + i % 3]
  FROM generate_series(1, 150) AS i;
INSERT INTO order_lines (order_id, book_id, quantity)
  SELECT o, 1 + (o * 13 + n * 29) % 200, 1 + n FROM generate_series(1, 150) AS o, generate_series(0, 1) AS n;
CREATE VIEW book_sales AS
  SELECT b.id, b.title, sum(l.quantity) AS sold
  FROM books b JOIN order_lines l ON l.book_id = b.id GROUP BY b.id, b.title;
