import { forwardRef, type ButtonHTMLAttributes } from "react";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: "primary" | "secondary" | "danger";
  size?: "sm" | "md" | "lg";
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "primary", size = "md", className, type = "button", ...rest },
  ref,
) {
  const classes = ["btn", `btn-${variant}`];
  if (size !== "md") classes.push(`btn-${size}`);
  if (className) classes.push(className);
  return <button ref={ref} type={type} className={classes.join(" ")} {...rest} />;
});
