-- The sample schema a newcomer can connect to (MariaDB): the same small bookshop.
CREATE TABLE authors (
  id int AUTO_INCREMENT PRIMARY KEY,
  name varchar(100) NOT NULL,
  born date,
  country char(2)
);
CREATE TABLE books (
  id int AUTO_INCREMENT PRIMARY KEY,
  author_id int NOT NULL,
  title varchar(200) NOT NULL,
  format enum('paperback','hardcover','ebook') NOT NULL DEFAULT 'paperback',
  price decimal(8,2) NOT NULL,
  details json,
  published datetime(3),
  FOREIGN KEY (author_id) REFERENCES authors(id)
);
CREATE TABLE customers (
  id int AUTO_INCREMENT PRIMARY KEY,
  email varchar(200) NOT NULL UNIQUE,
  full_name varchar(200) NOT NULL,
  joined datetime NOT NULL
);
CREATE TABLE orders (
  id int AUTO_INCREMENT PRIMARY KEY,
  customer_id int NOT NULL,
  placed datetime NOT NULL,
  status varchar(10) NOT NULL DEFAULT 'new',
  FOREIGN KEY (customer_id) REFERENCES customers(id)
);
CREATE TABLE order_lines (
  order_id int NOT NULL,
  book_id int NOT NULL,
  quantity smallint NOT NULL,
  PRIMARY KEY (order_id, book_id),
  FOREIGN KEY (order_id) REFERENCES orders(id),
  FOREIGN KEY (book_id) REFERENCES books(id)
);
INSERT INTO authors (name, born, country)
  SELECT CONCAT('Author ', seq), DATE_ADD('1900-01-01', INTERVAL seq * 173 DAY), ELT(1 + seq % 5, 'GB','FR','DE','US','JP')
  FROM seq_1_to_40;
INSERT INTO books (author_id, title, format, price, details, published)
  SELECT 1 + seq % 40, CONCAT('Book ', seq), ELT(1 + seq % 3, 'paperback','hardcover','ebook'),
         ROUND(5 + (seq * 37 % 400) / 10.0, 2), JSON_OBJECT('pages', 100 + seq * 3 % 700),
         DATE_ADD('1990-01-01', INTERVAL seq * 41 DAY)
  FROM seq_1_to_200;
INSERT INTO customers (email, full_name, joined)
  SELECT CONCAT('reader', seq, '@example.com'), CONCAT('Reader ', seq), DATE_ADD('2020-01-01', INTERVAL seq * 3 DAY)
  FROM seq_1_to_100;
INSERT INTO orders (customer_id, placed, status)
  SELECT 1 + seq % 100, DATE_ADD('2023-01-01', INTERVAL seq * 7 HOUR), ELT(1 + seq % 3, 'new','paid','sent')
  FROM seq_1_to_150;
INSERT INTO order_lines (order_id, book_id, quantity)
  SELECT o.seq, 1 + (o.seq * 13 + n.seq * 29) % 200, 1 + n.seq FROM seq_1_to_150 o, seq_0_to_1 n;
CREATE VIEW book_sales AS
  SELECT b.id, b.title, SUM(l.quantity) AS sold FROM books b JOIN order_lines l ON l.book_id = b.id GROUP BY b.id, b.title;
