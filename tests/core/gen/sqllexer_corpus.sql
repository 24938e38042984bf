SELECT * FROM t
----
SELECT a, b FROM t WHERE a = 1 ORDER BY b DESC
----
select "First Name", 'O''Brien' from "My Table" where x <> 'a;b' -- trailing; comment
----
SELECT 1.5e10, 2E-3, .5, 7., 0x1F, 42 FROM t
----
SELECT * FROM t WHERE name LIKE '%--%' AND note = '/* not a comment */'
----
SELECT /* block ; comment */ a FROM t; SELECT 2
----
SELECT a FROM t WHERE b = :p1 AND c = ?2 AND d = @p3 AND e = $p4
----
WITH c AS (SELECT x FROM u WHERE x = 1) SELECT * FROM c WHERE c.x > 0
----
SELECT "a""b", 'it''s', '' FROM t
----
SELECT * FROM t /* multi
line
comment */ WHERE a IN (1, 2, 3)
----
SELECT COUNT(*) FROM t GROUP BY a HAVING COUNT(*) > 1 ORDER BY 1 LIMIT 10 OFFSET 5
----
INSERT INTO t (a, b) VALUES ('x;y', "z");
----
UPDATE t SET a = a || '-' || b WHERE id = 3; DELETE FROM t WHERE id = 4;
----
SELECT a/b, a*b, a-b, a+b, a%b FROM t -- arithmetic
----
SELECT 'unterminated ; string
----
SELECT "unterminated ; identifier
----
SELECT a FROM t /* unterminated ; comment
----
SELECT a -- comment without end ; here
----
SELECT CASE WHEN a > 1 THEN 'x' ELSE 'y' END FROM t ORDER BY CASE WHEN b THEN 1 END
----
SELECT * FROM t WHERE a = 'multi
line ; string' AND b = 2;
----
SELECT #tmp.a, a$b FROM #tmp
----
SELECT a FROM t WHERE b = '''' AND c = """"
----
SELECT -- first
  a, -- second ; still comment
  b
FROM t;
----
SELECT * FROM t WHERE a = -1 AND b = - -2
----
SELECT 'a' 'b' FROM t
----
SELECT * FROM t WHERE a='x'/* c */AND b="y"--z
----
SELECT 1e5, 1.e5, 12.34E+56, 3.14 FROM t
----
SELECT * FROM t;;
----
SELECT 'ünïcödé', "naïve" FROM "tâble" WHERE x = 'ß'
----
SELECT a FROM t WHERE b = '--' -- real comment 'with quote
----
SELECT a FROM t WHERE b = "/*" AND c = '*/'
----
SELECT ((a)) FROM (SELECT a FROM (SELECT 1 AS a)) ORDER BY a
----
SELECT*FROM t WHERE(a=1)ORDER BY(a)
----
SELECT 'a', /* ' */ 'b' -- '
----
SELECT a
FROM t
WHERE b = 1
ORDER BY a
----
SELECT	'tab	inside'	,	b FROM t
----
SELECT a FROM t WHERE s = 'x' || "y" || 'z''' ; SELECT 3 -- done
----
SELECT 1; /* open comment after statement
----
SELECT 1; -- trailing comment
----
SELECT a /*/ WHERE b = 1 */ FROM t
----
SELECT a FROM t WHERE b = 1 /*/ ; */ ORDER BY a
